#include "platform/app_base.h"

#include <cstdio>
#include <cstdlib>

#include "platform/os/files.h"
#include "platform/os/process.h"

namespace platform {

namespace fs = std::filesystem;

void report_fatal(const AppHooks& hooks, const std::string& description) {
  if (hooks.fatal) {
    hooks.fatal(description);
  } else {
    std::fprintf(stderr, "%s\n", description.c_str());
  }
}

void die(const AppHooks& hooks, const std::string& description) {
  report_fatal(hooks, description);
  std::fflush(nullptr);
  std::_Exit(kFatalExitCode);
}

AppBase::AppBase(AppHooks hooks, AppDescription description, const std::vector<std::string>& args)
    : hooks_(std::move(hooks)), description_(std::move(description)), runtime_(std::make_shared<RealTime>()) {
  if (!args.empty()) {
    program_ = args.front();
    arguments_.assign(args.begin() + 1, args.end());
  }
}

AppBase::~AppBase() {
  stop_launches();
}

void AppBase::stop_launches() {
  instance_.reset();
}

// --- shared state

void AppBase::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mutex_);
  state_.emplace(type, std::move(value));  // registered once: a second value is ignored
}

std::shared_ptr<void> AppBase::state_erased(std::type_index type) const {
  std::lock_guard lock(state_mutex_);
  auto found = state_.find(type);
  return found == state_.end() ? nullptr : found->second;
}

// --- paths

namespace {

Result<fs::path> program_path() {
  auto exe = current_executable();
  if (!exe) return err("couldn't find the executable: " + exe.error());
  return exe;
}

}  // namespace

Result<fs::path> AppBase::executable_path() {
  return running_program_file();
}

Result<fs::path> AppBase::resource_dir() {
  auto exe = program_path();
  if (!exe) return std::move(exe).take_error();
  return exe->parent_path();
}

Result<fs::path> AppBase::app_data_dir() {
  auto base = os::roaming_data_dir();
  if (!base) return std::move(base).take_error();
  return *base / description_.identifier;
}

// --- start with the desktop session

os::AutostartEntry AppBase::autostart_entry() const {
  return os::AutostartEntry{description_.identifier, description_.name, {}};
}

Result<bool> AppBase::autostart_enabled() {
  return os::autostart_enabled(autostart_entry());
}

Status AppBase::enable_autostart() {
  auto exe = program_path();
  if (!exe) return std::move(exe).take_error();
  auto entry = autostart_entry();
  entry.executable = *exe;
  return os::enable_autostart(entry);
}

Status AppBase::disable_autostart() {
  return os::disable_autostart(autostart_entry());
}

// --- running

void AppBase::panic(const std::string& message) {
  die(hooks_, message);
}

void AppBase::run_setup() {
  if (!hooks_.setup) return;
  Status result = err("");
  try {
    result = hooks_.setup(*this);
  } catch (...) {
    result = err(describe_exception(std::current_exception()));
  }
  if (!result) fail_fatally("Failed to setup app: " + result.error());
}

void AppBase::serve_launches(std::unique_ptr<os::InstanceListener> listener) {
  instance_ = std::move(listener);
  instance_->serve([this](os::Launch launch) {
    if (!hooks_.on_second_instance) return;
    std::vector<std::string> args{program_};
    args.insert(args.end(), std::make_move_iterator(launch.args.begin()),
                std::make_move_iterator(launch.args.end()));
    runtime_.spawn("second launch", [this, args = std::move(args), cwd = std::move(launch.cwd)] {
      hooks_.on_second_instance(*this, args, cwd);
    });
  });
}

}  // namespace platform
