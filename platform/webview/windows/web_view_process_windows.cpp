// Starting the web-view process on Windows: a named pipe of a unique name, and the running program file
// started again with the pipe's other end inherited through the handle list of its start (only that handle
// and the standard ones), inside a job that kills it once the program's handle to the job closes.

#include "platform/webview/windows/web_view_process_windows.h"

#include <winternl.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/os/windows/command_line_windows.h"

namespace platform::webview {

namespace {

std::string describe_exit(DWORD code) {
  return "exit code " + std::to_string(code);
}

// The process that started this one, as the system recorded it at its start.
std::optional<DWORD> parent_process_id() {
  using Query = LONG(WINAPI*)(HANDLE, PROCESSINFOCLASS, void*, ULONG, ULONG*);
  // NtQueryInformationProcess is looked up in ntdll at run time rather than linked; a missing
  // module or function, or a nonzero status from the query, gives no id.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto query = ntdll ? reinterpret_cast<Query>(
                           reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryInformationProcess")))
                     : nullptr;
  PROCESS_BASIC_INFORMATION info{};
  if (!query || query(::GetCurrentProcess(), ProcessBasicInformation, &info, sizeof info, nullptr) != 0)
    return std::nullopt;
  return static_cast<DWORD>(info.InheritedFromUniqueProcessId);
}

// kill() may come from any thread, also while reap() waits; the handle keeps the process id from being
// reused, so terminating it is never aimed at another process.
class WindowsWebViewProcess final : public WebViewProcess {
 public:
  // The pipe's server end arrives as a raw handle released by the caller, and is kept only as the
  // channel's native value.
  WindowsWebViewProcess(windows::Handle process, windows::Handle job, HANDLE channel)
      : process_(std::move(process)),
        job_(std::move(job)),
        channel_(reinterpret_cast<Channel::Native>(channel)) {}
  // If the termination has not finished when the zero wait times out, reap terminates again and
  // waits without limit, so the destructor returns only once the process has ended.
  ~WindowsWebViewProcess() override {
    kill();
    (void)reap(Duration::zero());
  }

  const Channel& channel() const override { return channel_; }

  void kill() override {
    std::lock_guard lock(mutex_);
    // Once reaped (how_ set) the process has ended and this does nothing; otherwise it ends with
    // kKilled as its exit code.
    if (!how_) ::TerminateProcess(process_.get(), kKilled);
  }

  std::string reap(Duration grace) override {
    std::lock_guard lock(mutex_);
    if (how_) return *how_;
    // The grace is rounded up to whole milliseconds, so 1500 µs waits 2 ms; zero or negative only
    // polls, and anything from INFINITE up is held at INFINITE - 1 so a long grace never turns
    // into an endless wait.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(grace).count();
    DWORD timeout = ms <= 0 ? 0 : ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
    // A timeout or a failed wait both end the process here and then wait for it without limit, so
    // the exit code read below is its last one.
    if (::WaitForSingleObject(process_.get(), timeout) != WAIT_OBJECT_0) {
      ::TerminateProcess(process_.get(), kKilled);
      ::WaitForSingleObject(process_.get(), INFINITE);
    }
    DWORD code = 0;
    // Kept in how_, so later calls answer at once without waiting; a process ended by kill() or a
    // timeout reads as "exit code 1", like one that exits with 1 itself.
    how_ = ::GetExitCodeProcess(process_.get(), &code) ? describe_exit(code)
                                                       : "unknown end: " + windows::last_error_text();
    return *how_;
  }

 private:
  static constexpr UINT kKilled = 1;
  windows::Handle process_;
  windows::Handle job_;  // its close ends the process, if it still runs
  const Channel channel_;
  std::mutex mutex_;
  std::optional<std::string> how_;  // once reaped
};

// A job whose last handle's close kills what it holds; none when the system has no such jobs.
windows::Handle make_job() {
  // A failure in either step gives an empty Handle, which the start treats as running without a
  // job; the kill-on-close flag is set through the extended limit information.
  windows::Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return {};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return {};
  return job;
}

// An inheritable copy of `handle`, for one start.
windows::Handle inheritable(HANDLE handle) {
  HANDLE copy = nullptr;
  // GetStdHandle gives null or INVALID_HANDLE_VALUE for a missing standard handle; both give an
  // empty Handle. The copy has the original's access with the inherit flag on, while the original
  // keeps its own flag.
  if (!handle || handle == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return {};
  return windows::Handle(copy);
}

}  // namespace

Result<PipeEnds> make_channel_pipe() {
  // The process id, a counter shared by this process's threads (atomic, so concurrent calls
  // differ) and the performance-counter reading make the name, e.g.
  // tessel-web-view-4242-0-987654321 in the pipe namespace.
  static std::atomic<unsigned> counter{0};
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  std::wstring name = L"\\\\.\\pipe\\tessel-web-view-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter++) + L"-" + std::to_wstring(now.QuadPart);
  // One instance, first of its name (no one made it before us), local clients only.
  windows::Handle server(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024, 64 * 1024,
      0, nullptr));
  if (!server) return err("couldn't make a pipe: " + windows::last_error_text());
  // Opened right away by this same process; SECURITY_IDENTIFICATION lets the server side identify
  // the client's token but not impersonate it.
  windows::Handle client(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                       nullptr));
  if (!client) return err("couldn't open the pipe: " + windows::last_error_text());
  // The client has already connected, so ConnectNamedPipe usually fails with ERROR_PIPE_CONNECTED,
  // counted as success below; a pending connect is waited for through GetOverlappedResult.
  OVERLAPPED connect{};
  connect.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BOOL connected = ::ConnectNamedPipe(server.get(), &connect);
  DWORD error = connected ? 0 : ::GetLastError();
  if (!connected && error == ERROR_IO_PENDING) {
    DWORD ignored = 0;
    connected = ::GetOverlappedResult(server.get(), &connect, &ignored, TRUE);
    error = connected ? 0 : ::GetLastError();
  }
  if (connect.hEvent) ::CloseHandle(connect.hEvent);
  if (!connected && error != ERROR_PIPE_CONNECTED)
    return err("couldn't connect the pipe: " + windows::error_text(error));
  return PipeEnds{std::move(server), std::move(client)};
}

Result<std::unique_ptr<WebViewProcess>> start_web_view_process(const std::filesystem::path& program,
                                                               const std::string& argv0,
                                                               const std::vector<std::string>& args) {
  auto pipe = make_channel_pipe();
  if (!pipe) return std::move(pipe).take_error();
  // Only the inheritable duplicate of the client end is kept; the non-inheritable original is
  // reset right away.
  windows::Handle child_end = inheritable(pipe->other.get());
  if (!child_end) return err("couldn't hand the pipe on: " + windows::last_error_text());
  pipe->other.reset();

  // With PROC_THREAD_ATTRIBUTE_HANDLE_LIST the child inherits only the handles listed here,
  // although CreateProcessW gets bInheritHandles TRUE; other inheritable handles this process
  // holds stay behind.
  std::vector<HANDLE> inherited{child_end.get()};
  STARTUPINFOEXW start{};
  start.StartupInfo.cb = sizeof start;
  // The standard handles, so what the process says reaches where the program's own output goes.
  windows::Handle std_handles[3] = {inheritable(::GetStdHandle(STD_INPUT_HANDLE)),
                                    inheritable(::GetStdHandle(STD_OUTPUT_HANDLE)),
                                    inheritable(::GetStdHandle(STD_ERROR_HANDLE))};
  // Standard handles are set only when at least one copy exists; a missing one stays null in the
  // child.
  if (std_handles[0] || std_handles[1] || std_handles[2]) {
    start.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = std_handles[0].get();
    start.StartupInfo.hStdOutput = std_handles[1].get();
    start.StartupInfo.hStdError = std_handles[2].get();
    for (auto& handle : std_handles)
      if (handle) inherited.push_back(handle.get());
  }
  // With no buffer this call only reports the size a list of one attribute needs.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return err("couldn't start the web view's process: " + windows::last_error_text());
  // Deletes the attribute list on every return after its initialization, CreateProcessW's failure
  // included.
  struct Deleted {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Deleted() { ::DeleteProcThreadAttributeList(list); }
  } deleted{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    return err("couldn't start the web view's process: " + windows::last_error_text());
  start.lpAttributeList = attributes;

  // An inherited handle keeps its number in the child, so the child reads its end back from this
  // decimal text, e.g. 676 for handle 0x2A4.
  std::vector<std::wstring> words{windows::widen(kWebViewProcessFlag),
                                  std::to_wstring(reinterpret_cast<std::uintptr_t>(child_end.get()))};
  for (const auto& arg : args) words.push_back(windows::widen(arg));
  // argv0 only names the program in the command line; the file run is always `program`, passed as
  // the application name. An empty argv0, or one quote_program turns into nothing, falls back to
  // the path.
  std::wstring first = windows::quote_program(argv0.empty() ? program.native() : windows::widen(argv0));
  if (first.empty()) first = windows::quote_program(program.native());
  std::wstring line = first + L" " + windows::join_arguments(words);

  // The child starts suspended and is resumed only after the job assignment, so it runs no code
  // outside the job.
  windows::Handle job = make_job();
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(
          program.c_str(), line.data(), nullptr, nullptr, TRUE,
          CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
          nullptr, nullptr, &start.StartupInfo, &started))
    return err("runtime error: couldn't start the web view's process: " + windows::last_error_text());
  windows::Handle process(started.hProcess);
  windows::Handle thread(started.hThread);
  // Without a job (the system refused one) it still ends when the program does: its pipe then closes.
  if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  ::ResumeThread(thread.get());
  return std::unique_ptr<WebViewProcess>(
      new WindowsWebViewProcess(std::move(process), std::move(job), pipe->program.release()));
}

Result<std::unique_ptr<WebViewProcess>> launch_web_view_process(const std::string& argv0,
                                                                const std::vector<std::string>& args) {
  // GetModuleFileNameW answers the buffer's size when the path was cut short, so the buffer
  // doubles, 260, 520, 1040 and on, until the answer is smaller; zero is a failure.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD got = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (got == 0) return err("runtime error: couldn't find the program file: " + windows::last_error_text());
    if (got < path.size()) {
      path.resize(got);
      break;
    }
    path.resize(path.size() * 2);
  }
  return start_web_view_process(std::filesystem::path(path), argv0, args);
}

Result<HANDLE> enter_web_view_process(const std::string& text) {
  std::uintptr_t value = 0;
  // The whole text must be a nonzero unsigned decimal: "676" passes, "", "0" and "676x" do not.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0)
    return err("no channel to the program was handed on");
  HANDLE handle = reinterpret_cast<HANDLE>(value);
  DWORD flags = 0;
  // The handle must be a pipe and, with PIPE_SERVER_END clear in its flags, that pipe's client
  // end.
  if (::GetFileType(handle) != FILE_TYPE_PIPE ||
      !::GetNamedPipeInfo(handle, &flags, nullptr, nullptr, nullptr) || (flags & PIPE_SERVER_END))
    return err("the channel to the program is not a pipe's end it was handed");
  ULONG server = 0;
  // The process holding the server end must be the one the system recorded as this process's
  // creator.
  auto parent = parent_process_id();
  if (!::GetNamedPipeServerProcessId(handle, &server) || !parent || server != *parent)
    return err("the channel's other end is not held by the process that started this one");
  ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  return handle;
}

}  // namespace platform::webview
