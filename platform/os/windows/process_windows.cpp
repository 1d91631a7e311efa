// Child processes on Windows: CreateProcessW with CREATE_NO_WINDOW, the standard handles redirected
// (input from the null device, output and error appended to a file) and only those handles inherited,
// so the daemon holds nothing of ours open; the environment is ours with the given variables set.

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <set>

#include "platform/os/process.h"
#include "platform/os/windows/command_line_windows.h"
#include "platform/os/windows/process_windows.h"
#include "platform/os/windows/system_windows.h"

namespace platform {

using windows::Handle;

struct ChildProcess::Impl {
  Handle process;
  DWORD pid = 0;
};

namespace {

// Process ids index a table of at most 2^24 entries, four apart.
constexpr std::uint32_t kMaxPid = (std::uint32_t{1} << 26) - 4;
// The System process, whose tree is the whole machine.
constexpr std::uint32_t kSystemPid = 4;

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

bool name_before(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_LESS_THAN;
}

// The name of an environment entry; "=C:=C:\dir" (a drive's working folder) is named "=C:".
std::wstring_view entry_name(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

// Our environment with `extra` added or replacing a variable of the same name (names compare without
// regard to case, as Windows does), sorted by name as CreateProcessW expects, as one block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> entries;
  std::vector<std::wstring> names;
  for (const auto& [name, value] : extra) {
    names.push_back(windows::widen(name));
    entries.push_back(names.back() + L"=" + windows::widen(value));
  }
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
      std::wstring_view entry(e);
      bool replaced =
          std::any_of(names.begin(), names.end(), [&](auto& n) { return same_name(n, entry_name(entry)); });
      if (!replaced) entries.emplace_back(entry);
    }
    ::FreeEnvironmentStringsW(block);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return name_before(entry_name(a), entry_name(b)); });
  std::wstring out;
  for (const auto& entry : entries) out.append(entry).push_back(L'\0');
  out.push_back(L'\0');
  return out;
}

SECURITY_ATTRIBUTES inheritable() {
  return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
}

Handle open_null_input() {
  auto sa = inheritable();
  return Handle(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Appending only, created when missing, never truncated; others may read, write and delete it meanwhile.
Handle open_for_append(const std::filesystem::path& path) {
  auto sa = inheritable();
  return Handle(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

Handle inheritable_copy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!h || h == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return Handle();
  return Handle(copy);
}

// The list of handles a child inherits, and nothing else.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~InheritedHandles() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A child's standard handles, made inheritable: input from the null device, output and error
// appended to the log or else our own.
struct StandardHandles {
  Handle input, output, error;
};

std::variant<StandardHandles, SpawnError> standard_handles(const SpawnOptions& options) {
  auto output_error = [] { return SpawnError{SpawnError::Stage::Output, windows::last_error_text()}; };
  StandardHandles handles;
  handles.input = open_null_input();
  if (!handles.input) return SpawnError{SpawnError::Stage::Start, windows::last_error_text()};
  if (options.output) {
    handles.error = open_for_append(*options.output);
    if (!handles.error) return output_error();
    handles.output = inheritable_copy(handles.error.get());
    if (!handles.output) return output_error();
  } else {
    handles.output = inheritable_copy(::GetStdHandle(STD_OUTPUT_HANDLE));
    handles.error = inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE));
  }
  return handles;
}

// Starts the command line `command`: the program its first word names, searched for the system's
// usual way, or `application` when given, which is then the program file itself.
std::variant<std::unique_ptr<ChildProcess::Impl>, SpawnError> create_process(
    const wchar_t* application, std::wstring command, const SpawnOptions& options,
    const StandardHandles& standard) {
  auto start_error = [] { return SpawnError{SpawnError::Stage::Start, windows::last_error_text()}; };
  std::wstring environment = environment_block(options.env);

  std::vector<HANDLE> inherited{standard.input.get()};
  for (const Handle* h : {&standard.output, &standard.error})
    if (*h) inherited.push_back(h->get());
  InheritedHandles handles(inherited);
  if (!handles.list()) return start_error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = standard.input.get();
  startup.StartupInfo.hStdOutput = standard.output.get();
  startup.StartupInfo.hStdError = standard.error.get();
  startup.lpAttributeList = handles.list();
  PROCESS_INFORMATION info{};
  std::wstring cwd = options.cwd ? options.cwd->wstring() : std::wstring();
  if (!::CreateProcessW(application, command.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                        environment.data(), options.cwd ? cwd.c_str() : nullptr, &startup.StartupInfo, &info))
    return start_error();
  ::CloseHandle(info.hThread);  // nothing here acts on the first thread alone
  auto impl = std::make_unique<ChildProcess::Impl>();
  impl->process.reset(info.hProcess);
  impl->pid = info.dwProcessId;
  return impl;
}

ExitStatus exit_status(DWORD code) {
  ExitStatus status;
  status.code = static_cast<std::int32_t>(code);
  return status;
}

struct ProcessEntry {
  DWORD parent;
};

// Every process with its parent, from one snapshot; empty when none can be taken.
std::map<DWORD, ProcessEntry> process_table() {
  std::map<DWORD, ProcessEntry> table;
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return table;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok; ok = ::Process32NextW(snapshot.get(), &entry))
    table[entry.th32ProcessID] = {entry.th32ParentProcessID};
  return table;
}

Lineage lineage_in(const std::map<DWORD, ProcessEntry>& table) {
  Lineage lineage;
  lineage.self = ::GetCurrentProcessId();
  lineage.max_pid = kMaxPid;
  lineage.first = kSystemPid;
  // A parent id may outlive its process and come back as another's, so the chain may loop: each id
  // is taken once, and the walk is bounded whatever the snapshot says.
  std::set<DWORD> seen{lineage.self};
  auto at = table.find(lineage.self);
  for (int step = 0; step < 4096 && at != table.end(); ++step) {
    DWORD parent = at->second.parent;
    if (parent == 0 || !seen.insert(parent).second) break;
    lineage.ancestors.push_back(parent);
    at = table.find(parent);
  }
  return lineage;
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing the handles releases the child; it goes on running.
ChildProcess::~ChildProcess() = default;

std::uint32_t ChildProcess::pid() const {
  return impl_->pid;
}

std::variant<std::unique_ptr<ChildProcess>, SpawnError> ChildProcess::spawn(const SpawnOptions& options) {
  auto handles = standard_handles(options);
  if (auto* failure = std::get_if<SpawnError>(&handles)) return std::move(*failure);
  // The first word of a command line knows no escapes: a quote in the name would let the rest of it
  // name another program or add arguments.
  std::wstring command = windows::quote_program(windows::widen(options.program));
  if (command.empty()) return SpawnError{SpawnError::Stage::Start, windows::error_text(ERROR_INVALID_NAME)};
  std::vector<std::wstring> args;
  for (const auto& arg : options.args) args.push_back(windows::widen(arg));
  if (!args.empty()) command += L" " + windows::join_arguments(args);
  auto started = create_process(nullptr, std::move(command), options, std::get<StandardHandles>(handles));
  if (auto* failure = std::get_if<SpawnError>(&started)) return std::move(*failure);
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(std::get<std::unique_ptr<Impl>>(started))));
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return std::optional<ExitStatus>(*status_);
  switch (::WaitForSingleObject(impl_->process.get(), 0)) {
    case WAIT_TIMEOUT:
      return std::optional<ExitStatus>();
    case WAIT_OBJECT_0:
      break;
    default:
      return err(windows::last_error_text());
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process.get(), &code)) return err(windows::last_error_text());
  status_ = exit_status(code);
  return std::optional<ExitStatus>(*status_);
}

Status ChildProcess::kill() {
  if (status_) return err("the process has already exited");
  if (!::TerminateProcess(impl_->process.get(), 1)) return err(windows::last_error_text());
  return {};
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (::WaitForSingleObject(impl_->process.get(), INFINITE) != WAIT_OBJECT_0)
    return err(windows::last_error_text());
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process.get(), &code)) return err(windows::last_error_text());
  status_ = exit_status(code);
  return *status_;
}

Lineage current_lineage() {
  return lineage_in(process_table());
}

namespace windows {
std::filesystem::path taskkill_program() {
  return system_folder() / L"taskkill.exe";
}
}  // namespace windows

Status kill_tree(std::uint32_t pid) {
  return kill_tree(pid, windows::taskkill_program());
}

Status kill_tree(std::uint32_t pid, const std::filesystem::path& taskkill) {
  auto table = process_table();
  if (auto allowed = check_tree_root(pid, lineage_in(table)); !allowed) return allowed;
  if (!table.contains(pid)) return {};  // no such process: nothing to end
  SpawnOptions options;
  options.output = "NUL";
  // Whether it could start and what it reports are its own business; it has ended when we return.
  auto handles = standard_handles(options);
  if (!std::holds_alternative<StandardHandles>(handles)) return {};
  const std::wstring program = taskkill.native();
  auto started = create_process(program.c_str(), L"taskkill /PID " + std::to_wstring(pid) + L" /T /F",
                                options, std::get<StandardHandles>(handles));
  if (auto* child = std::get_if<std::unique_ptr<ChildProcess::Impl>>(&started))
    ::WaitForSingleObject((*child)->process.get(), INFINITE);
  return {};
}

Result<std::filesystem::path> current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return err(windows::last_error_text());
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return err(windows::error_text(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

// A running program's file can't be replaced or removed on Windows.
Result<std::filesystem::path> running_program_file() {
  return current_executable();
}

std::string program_file_name(std::string_view stem) {
  return std::string(stem) + ".exe";
}

}  // namespace platform
