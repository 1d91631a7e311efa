#pragma once
// The program's daemon link on the recording fake with a manual clock, against real development
// daemons. Every test has its own home folder; every daemon process whose command line names that
// folder is ended when the test ends, whether the test or the program started it.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/app_context.h"
#include "platform/fake/fake_app.h"
#include "platform/net/local/local_client.h"
#include "platform/net/http.h"
#include "platform/os/process.h"
#include "src/daemon.h"
#include "src/shell.h"
#include "src/supervise.h"
#include "src/tray.h"
#include "tests/support/eventually.h"
#include "tests/support/test_files.h"

namespace tessel::integration {

using namespace std::chrono_literals;

using testing::eventually;
using testing::read_file;

// Writes through a temporary file so a reader never sees half of it.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  auto temp = path;
  temp += ".tmp";
  std::ofstream(temp, std::ios::binary) << text;
  std::filesystem::rename(temp, path);
}

inline std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The NUL-separated fields of a /proc file.
inline std::vector<std::string> proc_fields(std::uint32_t pid, const char* file) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/" + file);
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    fields.push_back(text.substr(start, end - start));
  }
  return fields;
}

inline bool is_zombie_or_gone(std::uint32_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

class DaemonLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("CORVANE_TESSEL_NODE", TESSEL_NODE, 1);
    ::setenv("CORVANE_TESSEL_ENTRY", TESSEL_DEV_DAEMON, 1);
    // Our own value differs from every test's home: the daemon must get the home replaced.
    ::setenv("CORVANE_TESSEL_HOME", "/nonexistent/tessel-integration-parent", 1);
    ::unsetenv("DEV_DAEMON_SCENARIO");
  }

  void SetUp() override {
    time = std::make_shared<platform::fake::ManualTime>();
    app = std::make_unique<platform::fake::FakeApp>(time, config::build_context());
    home = std::filesystem::temp_directory_path() /
           ("tessel-link-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    shell = std::make_shared<Shell>(home, std::nullopt);
    app->manage(shell);
    passed = 0;
    token.reset();
  }

  void TearDown() override {
    // Stop supervising, let every clock wait run out, and end every daemon of this home until no
    // task is left: a supervision task caught between looking for the daemon and following it may still
    // start one.
    shell->quitting = true;
    time->set_auto_advance(true);
    for (int round = 0; round < 200 && app->runtime().running_tasks() > 0; ++round) {
      time->advance(1h);
      end_daemons();
      app->runtime().wait_idle(50ms);
    }
    EXPECT_EQ(app->runtime().running_tasks(), 0) << "a task outlived the test";
    shell->child.stop();
    end_daemons();
    for (auto& child : own) (void)child->wait();
    own.clear();
    app.reset();
    if (!HasFailure()) std::filesystem::remove_all(home);
  }

  // --- daemons

  // Pids of live (not zombie) processes whose command line names this test's home.
  std::vector<std::uint32_t> live_daemons() const {
    std::vector<std::uint32_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto pid = static_cast<std::uint32_t>(std::stoul(name));
      auto args = proc_fields(pid, "cmdline");
      if (std::find(args.begin(), args.end(), home.string()) == args.end()) continue;
      if (!is_zombie_or_gone(pid)) pids.push_back(pid);
    }
    return pids;
  }

  void end_daemons() const {
    for (auto pid : live_daemons()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  // Start-time settings for the next daemon started in this home.
  void scenario(const nlohmann::json& settings) { write_file(home / "dev-daemon.json", settings.dump()); }

  // Starts a daemon the way a user would from the command line and waits until it answers.
  daemon::RunningDaemon start_daemon(const std::string& launched_by) {
    platform::SpawnOptions options;
    options.program = TESSEL_NODE;
    options.args = {TESSEL_DEV_DAEMON, "daemon", "--home", home.string(), "--launched-by", launched_by};
    options.output = home / "cli-daemon.log";
    auto started = platform::ChildProcess::spawn(options);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<platform::ChildProcess>>(started));
    if (!std::holds_alternative<std::unique_ptr<platform::ChildProcess>>(started)) return {};
    own.push_back(std::move(std::get<std::unique_ptr<platform::ChildProcess>>(started)));
    std::optional<daemon::RunningDaemon> found;
    EXPECT_TRUE(eventually([&] { return (found = daemon::find_running(home)).has_value(); }))
        << read_file(home / "cli-daemon.log");
    return found.value_or(daemon::RunningDaemon{});
  }

  // --- the development daemon's test API (token and address read from its files)

  platform::Result<platform::http::Response> control(const std::string& method, const std::string& path,
                                                     std::optional<nlohmann::json> body = std::nullopt) {
    auto file = read_daemon_file(read_file(home / "daemon.json"));
    if (!file) return platform::err("no daemon.json: " + file.error());
    platform::http::Request r;
    r.method = method;
    r.url = file->url + path;
    r.headers.emplace_back("authorization", "Bearer " + token.value_or(read_file(home / "token")));
    r.timeout = 5s;
    if (body) r.json(body->dump());
    return platform::http::local_client()->send(r);
  }
  void post(const std::string& path, const nlohmann::json& body) {
    auto answer = control("POST", path, body);
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_EQ(answer->status, 204) << answer->body;
  }
  nlohmann::json received() {
    auto answer = control("GET", "/test/received");
    EXPECT_TRUE(answer.ok() && answer->status == 200);
    return answer.ok() ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json();
  }

  // --- the clock

  // Lets the supervision loop's sleeps pass one at a time until `done()`, but only while no daemon
  // is on its way up or down (one answers, or no process of this home is alive): time then never
  // runs past a start or an exit that real time has not finished yet.
  bool drive_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      auto sleeps = time->sleeps();
      if (sleeps.size() > passed && settled()) {
        time->advance(sleeps[passed++]);
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    return true;
  }
  bool settled() const { return daemon::find_running(home).has_value() || live_daemons().empty(); }

  // Sleeps longer than the 250 ms polls, in order.
  std::vector<platform::Duration> long_sleeps(std::size_t from = 0) const {
    std::vector<platform::Duration> out;
    auto sleeps = time->sleeps();
    for (std::size_t i = from; i < sleeps.size(); ++i)
      if (sleeps[i] != daemon::kPollInterval) out.push_back(sleeps[i]);
    return out;
  }

  // --- the program

  std::string log() const { return read_file(home / "daemon.log"); }
  bool logged(const std::string& line, std::size_t times = 1) const {
    return count(log(), "[app] " + line) >= times;
  }

  void with_tray() {
    auto tray = tray::create(*app);
    ASSERT_TRUE(tray.ok()) << tray.error();
    shell->tray.set(*tray);
  }

  std::vector<std::string> tooltips() const {
    std::vector<std::string> out;
    for (auto& call : app->calls_starting("set_tooltip ")) out.push_back(call.substr(12));
    return out;
  }

  std::shared_ptr<platform::fake::ManualTime> time;
  std::unique_ptr<platform::fake::FakeApp> app;
  std::filesystem::path home;
  std::shared_ptr<Shell> shell;
  std::vector<std::unique_ptr<platform::ChildProcess>> own;  // daemons this test started itself
  std::optional<std::string> token;                          // overrides the token file for control()
  std::size_t passed = 0;                                    // sleeps let pass by drive_until
};

// A state whose tray tooltip tells it apart.
inline nlohmann::json state_json(const std::string& tooltip, const std::string& launched_by = "cli",
                                 int sessions = 0) {
  return {
      {"launchedBy", launched_by},
      {"desktop",
       {{"tray",
         {{"tone", "online"},
          {"tooltip", tooltip},
          {"items", nlohmann::json::array(
                        {{{"type", "normal"}, {"label", "Quit"}, {"enabled", true}, {"action", "quit"}}})}}},
        {"sessionsRunning", sessions}}}};
}

}  // namespace tessel::integration
