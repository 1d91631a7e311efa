#include "platform/win32/win32_app.h"

#include <objbase.h>
#include <shellapi.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/os/autostart.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/windows/system_windows.h"
#include "platform/webview/page_calls.h"
#include "platform/win32/image.h"
#include "platform/win32/monitor.h"
#include "platform/win32/run.h"
#include "platform/win32/tray.h"

namespace platform::win32 {

namespace fs = std::filesystem;

namespace {

// The system's own version: GetVersionExW answers what the program file's manifest declares it knows.
std::string system_version() {
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto get =
      ntdll
          ? reinterpret_cast<RtlGetVersion>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
          : nullptr;
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (!get || get(&version) != 0) return "unknown";
  return std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) + "." +
         std::to_string(version.dwBuildNumber);
}

}  // namespace

Win32App::Win32App(AppHooks hooks, AppDescription description, std::vector<std::string> args)
    : AppBase(std::move(hooks), std::move(description), args),
      loop_(std::make_unique<MessageLoop>()),
      windows_(*this, hooks_,
               // From any thread: the web-view process ends through its job when the program does,
               // whichever thread started it.
               [this]() -> Result<std::unique_ptr<webview::WebViewProcess>> {
                 return webview::launch_web_view_process(program(), arguments());
               },
               {[this](std::function<void()> job) { return loop_->post(std::move(job)); },
                [this](int code) { loop_->quit(code); },
                [this](const char* what, const std::function<void()>& handler) { guarded(what, handler); }}) {
}

Win32App::~Win32App() {
  shut_down();
}

std::string Win32App::framework_version() const {
  return system_version();
}

Error Win32App::loop_ended() {
  return err("runtime error: the event loop has ended");
}

Status Win32App::on_loop(const std::function<Status()>& job) {
  std::optional<Status> out;
  if (!loop_->run([&] { out.emplace(job()); })) return loop_ended();
  return std::move(*out);
}

// --- windows

std::shared_ptr<Window> Win32App::get_window(const std::string& label) {
  return windows_.get(label);
}

Result<std::shared_ptr<Window>> Win32App::build_window(const WindowSettings& settings) {
  return windows_.build(settings);
}

void Win32App::prepare_window(Theme theme, Duration unused_for) {
  windows_.prepare(theme, unused_for);
}

Result<std::optional<Monitor>> Win32App::primary_monitor() {
  return win32::primary_monitor();
}

// --- tray and notifications

Result<std::shared_ptr<TrayIcon>> Win32App::create_tray_icon(TrayIconSettings settings) {
  return create_win32_tray(*this, std::move(settings));
}

Result<Image> Win32App::decode_png(const std::vector<std::uint8_t>& png) {
  return win32::decode_png(png);
}

int Win32App::add_tray(std::shared_ptr<Win32Tray> tray) {
  int id = next_tray_++;
  trays_.emplace(id, std::move(tray));
  return id;
}

Win32Tray* Win32App::tray(int id) {
  auto found = trays_.find(id);
  return found == trays_.end() ? nullptr : found->second.get();
}

void Win32App::remove_tray(int id) {
  trays_.erase(id);
}

Status Win32App::notify(const std::string& title, const std::string& body) {
  return on_loop([&]() -> Status {
    if (trays_.empty()) return err("no tray icon to show the notification from");
    return trays_.rbegin()->second->balloon(title, body);
  });
}

// The text goes to the shell as it is. Only an address with a scheme: the shell runs a program or opens a
// file named by a path, and reads a drive letter ("C:") as no scheme.
Status Win32App::open_url(const std::string& text) {
  if (text.empty()) return err("not opening an empty address");
  if (text.find('\0') != std::string::npos) return err("not opening the address: it holds a NUL character");
  std::size_t colon = text.find(':');
  bool scheme = colon != std::string::npos && colon >= 2 && std::isalpha(static_cast<unsigned char>(text[0]));
  for (std::size_t i = 1; scheme && i < colon; ++i) {
    char c = text[i];
    scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  if (!scheme) return err("not opening " + text + ": it is not an address with a scheme");
  // The shell's handlers may be COM objects that want a single-threaded apartment.
  HRESULT joined = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring file = windows::widen(text);
  SHELLEXECUTEINFOW run{};
  run.cbSize = sizeof run;
  run.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  run.lpVerb = L"open";
  run.lpFile = file.c_str();
  run.nShow = SW_SHOWNORMAL;
  bool opened = ::ShellExecuteExW(&run);
  std::string why = opened ? "" : windows::last_error_text();
  if (SUCCEEDED(joined)) ::CoUninitialize();
  if (!opened) return err("couldn't open " + text + ": " + why);
  return {};
}

// --- exit

void Win32App::exit(int code) {
  loop_->run([&] {
    ExitRequest request{code};  // a request with a code is never refused
    if (hooks_.on_run_event) guarded("the run-event handler", [&] { hooks_.on_run_event(*this, request); });
    windows_.exiting();
    loop_->quit(code);
  });
}

void Win32App::guarded(const char* what, const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    std::string description =
        std::string("panic in ") + what + ": " + describe_exception(std::current_exception());
    if (loop_->is_current()) return fail_fatally(description);
    if (!loop_->post([this, description] { fail_fatally(description); })) die(hooks_, description);
  }
}

void Win32App::fail_fatally(const std::string& description) {
  report_fatal(hooks_, description);
  windows_.exiting();
  loop_->quit(kFatalExitCode);
}

// --- running

void Win32App::shut_down() {
  if (shutting_down_.exchange(true)) return;
  stop_launches();
  loop_->close();        // queued calls fail; tasks waiting on them go on
  windows_.shut_down();  // its windows close before the program ends
  boxes_.close_all();
  trays_.clear();  // the icons leave the notification area
}

int run_application(int, char**, AppHooks hooks, AppDescription description) {
  std::vector<std::string> args;
  int count = 0;
  if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) args.push_back(windows::narrow(wide[i]));
    ::LocalFree(wide);
  }
  std::string cwd;
  {
    std::error_code ec;
    cwd = windows::narrow(fs::current_path(ec).native());
  }
  os::Launch launch{{args.begin() + (args.empty() ? 0 : 1), args.end()}, cwd};
  auto claim = os::claim_instance(description.identifier, launch);
  if (!claim) {
    report_fatal(hooks, description.name + " couldn't start: " + claim.error());
    return kFatalExitCode;
  }
  if (claim->forwarded()) return 0;

  // Tasks may still hold the handle when the loop ends, so it lives until the process ends.
  auto* app = new Win32App(std::move(hooks), std::move(description), args);
  if (!app->loop().ok()) {
    report_fatal(app->hooks(), app->description().name + " couldn't start: " + app->loop().error());
    return kFatalExitCode;
  }
  // Launches are heard once the setup has run, which the handler needs; until then they wait in line.
  app->loop().post([app, &claim] {
    app->run_setup();
    app->serve_launches(std::move(claim->listener));
  });
  int code = app->loop().exec();
  app->shut_down();
  return code;
}

}  // namespace platform::win32
