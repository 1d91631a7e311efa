#pragma once
// What every desktop layer's application handle does the same way, on no framework: the shared state, the
// paths, start with the desktop session, the setup step, the later launches and the reporting of fatal
// errors. QtApp (platform/qt/) and Win32App (platform/win32/) add their event loop, tray, boxes and windows.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/app.h"
#include "platform/os/autostart.h"
#include "platform/os/instance.h"

namespace platform {

// The exit code of a fatal error.
inline constexpr int kFatalExitCode = 101;

// Through hooks.fatal, else as a line on the standard error stream.
void report_fatal(const AppHooks& hooks, const std::string& description);
// At once, without unwinding: for faults after which nothing of the program can be trusted to run.
[[noreturn]] void die(const AppHooks& hooks, const std::string& description);

class AppBase : public App {
 public:
  const AppDescription& description() const override { return description_; }
  Runtime& runtime() override { return runtime_; }

  // The program file's path as the system names it, which stays its path when the file is replaced while
  // the program runs: for its folder and for starting it next time. Its errors name the file and what
  // happened to it.
  Result<std::filesystem::path> resource_dir() override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> executable_path() override;

  // Querying and removing the entry need no executable; registering it names this one.
  Result<bool> autostart_enabled() override;
  Status enable_autostart() override;
  Status disable_autostart() override;

  [[noreturn]] void panic(const std::string& message) override;

  const AppHooks& hooks() const { return hooks_; }
  // Reports a fatal error through the hooks and ends the event loop with kFatalExitCode.
  virtual void fail_fatally(const std::string& description) = 0;
  // Runs hooks.setup; a failure (or an exception escaping it) is fatal: "Failed to setup app: {error}".
  void run_setup();
  // Hands each later launch `listener` hears to hooks.on_second_instance, as this program's command line
  // would be with the launch's arguments, on a task of the run time: the handler may open the window, which
  // waits for its process to start and must not hold up the event loop. It listens until stop_launches().
  void serve_launches(std::unique_ptr<os::InstanceListener> listener);

 protected:
  // `args`: the program's command line as it was started; its first word is the program.
  AppBase(AppHooks hooks, AppDescription description, const std::vector<std::string>& args);
  ~AppBase() override;

  void stop_launches();  // no launch is heard from here on
  const std::string& program() const { return program_; }
  // The program's own arguments after it (which the web-view process gets too).
  const std::vector<std::string>& arguments() const { return arguments_; }

  void manage_erased(std::type_index type, std::shared_ptr<void> value) override;
  std::shared_ptr<void> state_erased(std::type_index type) const override;

  AppHooks hooks_;
  AppDescription description_;
  Runtime runtime_;

 private:
  os::AutostartEntry autostart_entry() const;

  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::string program_;  // the program as it was started (its first argument)
  std::vector<std::string> arguments_;
  // Last: its thread, which uses the members above, stops before they go.
  std::unique_ptr<os::InstanceListener> instance_;
};

}  // namespace platform
