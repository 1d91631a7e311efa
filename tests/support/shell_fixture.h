/*
 * SetUp builds the manual clock, the fake app over the built context, a fresh home and a Shell on
 * it, and swaps the Shell's send_report for a recorder before handing the Shell to the app with
 * manage. The recorder may run off the test's thread, so the report list is guarded by
 * reports_mutex. Both sent_reports and TearDown call wait_idle on the app's runtime first, so
 * queued work finishes before reports are read or the home is removed.
 */
#pragma once
// A shell on the recording fake: temporary home, manual time, reports captured instead of sent.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <mutex>

#include "config/app_context.h"
#include "platform/fake/fake_app.h"
#include "src/shell.h"
#include "src/tray.h"
#include "tests/support/test_files.h"

namespace tessel::testing {

// The pid keeps parallel test processes apart and rand keeps successive calls in one process
// apart, giving a name such as "tessel-shell-4242-17".
inline std::filesystem::path make_temp_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Fields go in TrayItem's order: kind, label, enabled, checked, action, icon. Normal items are
// never checked.
inline TrayItem normal(std::string label, std::optional<TrayAction> action = std::nullopt,
                       std::optional<Tone> icon = std::nullopt, bool enabled = true) {
  return {TrayItem::Kind::Normal, std::move(label), enabled, false, action, icon};
}
inline TrayItem checkbox(std::string label, bool checked, TrayAction action) {
  return {TrayItem::Kind::Checkbox, std::move(label), true, checked, action, std::nullopt};
}
inline TrayItem separator() { return {TrayItem::Kind::Separator, "", false, false, std::nullopt, std::nullopt}; }

inline TrayView online_view() {
  return {Tone::Online, "Corvane Tessel · ready",
          {normal("Open Tessel", TrayAction::OpenTessel), separator(), checkbox("Pause", false, TrayAction::TogglePause),
           normal("Quit", TrayAction::Quit)}};
}

inline StateSnapshot state_with(std::optional<WindowSpec> window, LaunchedBy by = LaunchedBy::Desktop,
                                std::uint32_t sessions = 0) {
  // Every snapshot carries the online tray and the dashboard URL on port 7000; only the window,
  // the launcher and the session count vary.
  DesktopView desktop{online_view(), window, std::string("http://127.0.0.1:7000/dashboard"), sessions};
  return {by, desktop};
}

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    time = std::make_shared<platform::fake::ManualTime>();
    app = std::make_unique<platform::fake::FakeApp>(time, config::build_context());
    home = make_temp_dir("tessel-shell");
    shell = std::make_shared<Shell>(home, std::nullopt);
    // The Shell handed in as the last argument is ignored; only the daemon's URL is kept beside
    // the report.
    shell->send_report = [this](const AttachedDaemon& daemon, const DesktopReport& report, std::shared_ptr<Shell>) {
      std::lock_guard lock(reports_mutex);
      reports.push_back({daemon.url, report});
    };
    app->manage(shell);
  }

  void TearDown() override {
    app->runtime().wait_idle();
    std::filesystem::remove_all(home);
  }

  // The tray gets the offline view and is set on the shell before clear_calls, so a test sees only
  // the calls it causes itself. A failed ASSERT returns from this helper only, not from the test.
  void with_tray() {
    auto tray = tray::create(*app);
    ASSERT_TRUE(tray.ok()) << tray.error();
    ASSERT_TRUE(tray::apply_view(**tray, *app, tray::offline_view()).ok());
    shell->tray.set(*tray);
    app->clear_calls();
  }

  void attach(std::string url = "http://127.0.0.1:7000") { shell->attached.set(AttachedDaemon{url, "token", nullptr}); }

  std::vector<std::pair<std::string, DesktopReport>> sent_reports() {
    app->runtime().wait_idle();
    std::lock_guard lock(reports_mutex);
    return reports;
  }

  std::string log() { return read_file(home / "daemon.log"); }

  std::shared_ptr<platform::fake::ManualTime> time;
  std::unique_ptr<platform::fake::FakeApp> app;
  std::filesystem::path home;
  std::shared_ptr<Shell> shell;
  std::mutex reports_mutex;
  std::vector<std::pair<std::string, DesktopReport>> reports;
};

}  // namespace tessel::testing
