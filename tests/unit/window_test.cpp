/*
 * Unit tests of the main window's logic against a fake app that records each platform call as a
 * line of text and can be told to fail a named call. fit_to_monitor is tested alone. The other
 * tests run on the shell fixture's window state, whose stored address and layout carry over
 * between open, apply_layout and navigate, so a later call can skip work already done. Most tests
 * clear the recorded calls just before the step under test and then compare the exact sequence, or
 * the calls that start with a given name. The link handlers open the browser on the app's runtime,
 * so those tests wait for it to go idle before checking calls and the daemon log.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <future>

#include "src/window.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shell_fixture.h"

namespace tessel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The spec used where a test needs no particular size: a resizable 1280x800 window with a 960x600
// minimum, in the status layout.
const WindowSpec kDefault{WindowLayout::Status, 1280, 800, 960, 600, true};

TEST(FitToMonitor, ClampsToTheLogicalWorkArea) {
  // Used both as a size the spec leaves open and as a monitor scale that must be ignored.
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::optional<platform::Monitor> monitor;
    WindowSpec spec;
    double width, height, min_width, min_height;
  };
  // Sizes are compared in logical units, which are the monitor's pixels divided by its scale. At
  // scale 1.5 the 1366x728 area is about 910.7x485.3, so both the 1280x800 size and the 960x600
  // minimum shrink to it. At scale 1 only the height of 800 drops to 728. A NaN size takes the
  // whole work area. A zero, negative, NaN or infinite scale leaves the spec as given.
  std::vector<Case> cases = {
      {"1366x728 at scale 1", platform::Monitor{"m", 1366, 728, 1.0}, kDefault, 1280, 728, 960, 600},
      {"1366x728 at scale 1.5", platform::Monitor{"m", 1366, 728, 1.5}, kDefault, 1366 / 1.5, 728 / 1.5,
       1366 / 1.5, 728 / 1.5},
      {"fits: unchanged", platform::Monitor{"m", 3840, 2160, 1.0}, kDefault, 1280, 800, 960, 600},
      {"no monitor: unfitted", std::nullopt, kDefault, 1280, 800, 960, 600},
      {"a NaN size takes the work area", platform::Monitor{"m", 1366, 728, 1.0},
       WindowSpec{WindowLayout::Status, nan, 800, 960, nan, true}, 1366, 728, 960, 728},
      {"scale 0: unfitted", platform::Monitor{"m", 1366, 728, 0.0}, kDefault, 1280, 800, 960, 600},
      {"negative scale: unfitted", platform::Monitor{"m", 1366, 728, -1.0}, kDefault, 1280, 800, 960, 600},
      {"NaN scale: unfitted", platform::Monitor{"m", 1366, 728, nan}, kDefault, 1280, 800, 960, 600},
      {"infinite scale: unfitted", platform::Monitor{"m", 1366, 728, HUGE_VAL}, kDefault, 1280, 800, 960,
       600},
  };
  // Each case gets a fresh fake app, so it sees only its own primary monitor.
  for (const auto& c : cases) {
    platform::fake::FakeApp app;
    app.primary = c.monitor;
    // With a null window, the fitting can draw only on the primary monitor set just above.
    auto fitted = window::fit_to_monitor(app, nullptr, c.spec);
    EXPECT_DOUBLE_EQ(fitted.width, c.width) << c.name;
    EXPECT_DOUBLE_EQ(fitted.height, c.height) << c.name;
    EXPECT_DOUBLE_EQ(fitted.min_width, c.min_width) << c.name;
    EXPECT_DOUBLE_EQ(fitted.min_height, c.min_height) << c.name;
    // Fitting changes only the four sizes; the layout and resizability pass through unchanged.
    EXPECT_EQ(fitted.layout, c.spec.layout);
    EXPECT_EQ(fitted.resizable, c.spec.resizable);
  }
}

TEST(FitToMonitor, AMonitorQueryFailureUsesThePrimaryAndThenTheSpec) {
  platform::fake::FakeApp app;
  // With the primary-monitor query failing there is no area to fit to. The spec comes back equal
  // to the input rather than as an error.
  app.fail("primary_monitor", "no screen");
  auto fitted = window::fit_to_monitor(app, nullptr, kDefault);
  EXPECT_EQ(fitted, kDefault);
}

class MainWindowTest : public ShellFixture {
 protected:
  // The address and layout that open stores stay in shell->window from one call to the next.
  platform::Status open(const std::string& url, const WindowSpec& spec) {
    return window::open(shell->window, *app, url, spec);
  }
};

TEST_F(MainWindowTest, OpenStoresAddressAndLayoutEvenWhenTheAddressDoesNotParse) {
  // The error is returned, yet the address and layout are still stored, and no window is built.
  auto s = open("not a url", kDefault);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error(), ::testing::StartsWith("invalid url: "));
  EXPECT_EQ(shell->window.url->get(), "not a url");
  EXPECT_EQ(shell->window.layout.get(), WindowLayout::Status);
  EXPECT_THAT(app->calls_starting("build_window"), IsEmpty());
}

TEST_F(MainWindowTest, SameLayoutWithOtherSizesChangesNothing) {
  ASSERT_TRUE(open("http://127.0.0.1:7000", kDefault).ok());
  // Clearing the calls after open leaves only what apply_layout does in the record.
  app->clear_calls();
  // Only the width differs. Because the layout matches the stored one, apply_layout makes no
  // platform call at all.
  auto other = kDefault;
  other.width = 1000;
  ASSERT_TRUE(window::apply_layout(shell->window, *app, other).ok());
  EXPECT_THAT(app->calls(), IsEmpty());
}

TEST_F(MainWindowTest, NewLayoutUnmaximizesSizesAndCentres) {
  // A 1366x728 monitor at scale 1 caps the new height of 900 at 728, which the expected
  // set_inner_size 900x728 shows.
  app->primary = platform::Monitor{"m", 1366, 728, 1.0};
  ASSERT_TRUE(open("http://127.0.0.1:7000", kDefault).ok());
  // The window is marked maximized, so the sequence must unmaximize it before sizing.
  app->window->maximized = true;
  app->clear_calls();
  WindowSpec pairing{WindowLayout::Pairing, 900, 900, 800, 600, false};
  ASSERT_TRUE(window::apply_layout(shell->window, *app, pairing).ok());
  // Resizing is turned on for the sizing steps and only afterwards set to the spec's false; the
  // window ends centred.
  EXPECT_THAT(app->calls(), ElementsAre("is_maximized", "unmaximize", "set_resizable true",
                                        "set_min_inner_size 800x600", "set_inner_size 900x728",
                                        "set_resizable false", "set_maximizable false", "center"));
}

TEST_F(MainWindowTest, AFailedStepStopsTheRestAndTheLayoutStaysApplied) {
  ASSERT_TRUE(open("http://127.0.0.1:7000", kDefault).ok());
  // The minimum-size step fails, so the later set_inner_size never runs and the step's error is
  // returned unchanged.
  app->fail("set_min_inner_size", "runtime error: gone");
  WindowSpec pairing{WindowLayout::Pairing, 900, 700, 800, 600, true};
  auto s = window::apply_layout(shell->window, *app, pairing);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "runtime error: gone");
  EXPECT_THAT(app->calls_starting("set_inner_size"), IsEmpty());
  // With the failure gone, the pairing layout still counts as applied, so a second apply with the
  // same spec makes no call.
  app->succeed("set_min_inner_size");
  app->clear_calls();
  ASSERT_TRUE(window::apply_layout(shell->window, *app, pairing).ok());
  EXPECT_THAT(app->calls(), IsEmpty()) << "the same layout is not applied again";
}

// A window whose web view's process stopped answering is lost with it: its end is reported once, as the
// window's, and opening the window builds a new one.
TEST_F(MainWindowTest, AWindowLostWhileItIsAskedIsBuiltAnewByOpenAndIsNoErrorOfTheOthers) {
  const WindowSpec pairing{WindowLayout::Pairing, 900, 700, 800, 600, true};
  struct Case {
    std::string name;
    std::string failing;
    std::function<platform::Status()> run;
    std::vector<std::string> built;  // what is built after the loss
  };
  // Each case names the fake call that fails as if the web view's process had died. The three open
  // cases rebuild the main window at their own address and spec. apply_layout and navigate succeed
  // without building a window, leaving none until the next open.
  std::vector<Case> cases = {
      {"OpenShowing", "unminimize", [&] { return open("http://127.0.0.1:7000", kDefault); },
       {"build_window main http://127.0.0.1:7000 1280x800 min 960x600"}},
      {"OpenResizing", "is_maximized", [&] { return open("http://127.0.0.1:7000", pairing); },
       {"build_window main http://127.0.0.1:7000 900x700 min 800x600"}},
      {"OpenLoading", "load_url", [&] { return open("http://127.0.0.1:7001", kDefault); },
       {"build_window main http://127.0.0.1:7001 1280x800 min 960x600"}},
      {"ApplyLayout", "set_inner_size", [&] { return window::apply_layout(shell->window, *app, pairing); }, {}},
      {"Navigate", "load_url", [&] { return window::navigate(shell->window, *app, "http://127.0.0.1:7002"); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from scratch with losses off: no stored address or layout, then a normal
    // open, so that the failing step is reached.
    app->failures_lose_window = false;
    shell->window.url->set("");
    shell->window.forget_layout();
    ASSERT_TRUE(open("http://127.0.0.1:7000", kDefault).ok());
    // From here on, a failing call also removes the window in the fake.
    app->failures_lose_window = true;
    app->fail(c.failing, "runtime error: the web view's process stopped answering");
    app->clear_calls();
    auto s = c.run();
    // The loss is absorbed, so each case returns success.
    EXPECT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(app->calls_starting("build_window"), c.built);
    // A window exists afterwards exactly when one was rebuilt.
    EXPECT_EQ(static_cast<bool>(app->get_window("main")), !c.built.empty());
    app->succeed(c.failing);
  }
  // The last case's navigate stored its address even though the window was gone.
  EXPECT_EQ(shell->window.url->get(), "http://127.0.0.1:7002") << "kept for the next window";

  // A window that fails without being lost (closed by the user meanwhile, say) is no reason for another.
  app->failures_lose_window = false;
  ASSERT_TRUE(open("http://127.0.0.1:7000", kDefault).ok());
  // Without losses, a failure of show during open is returned as it is, and nothing is rebuilt.
  app->fail("show", "runtime error: the window no longer exists");
  app->clear_calls();
  EXPECT_EQ(open("http://127.0.0.1:7000", kDefault).error(), "runtime error: the window no longer exists");
  EXPECT_THAT(app->calls_starting("build_window"), IsEmpty());
}

TEST_F(MainWindowTest, ApplyLayoutWithoutAWindowStoresNothing) {
  // Without an open window nothing is applied, and the layout stays unset.
  ASSERT_TRUE(window::apply_layout(shell->window, *app, kDefault).ok());
  EXPECT_FALSE(shell->window.layout.get());
}

TEST_F(MainWindowTest, ClosedWindowIsCreatedAgainAtTheGivenSpec) {
  ASSERT_TRUE(open("http://127.0.0.1:7000", kDefault).ok());
  // Once the window is destroyed and its layout forgotten, open builds a new one. The only call is
  // build_window, with the given 1000x700 size and 900x600 minimum.
  app->destroy_window();
  shell->window.forget_layout();
  app->clear_calls();
  ASSERT_TRUE(open("http://127.0.0.1:7000", WindowSpec{WindowLayout::Status, 1000, 700, 900, 600, true}).ok());
  EXPECT_THAT(app->calls(), ElementsAre("build_window main http://127.0.0.1:7000 1000x700 min 900x600"));
}

TEST_F(MainWindowTest, OpenOnAnExistingWindowNavigatesResizesAndShows) {
  ASSERT_TRUE(open("http://127.0.0.1:7000", kDefault).ok());
  app->clear_calls();
  ASSERT_TRUE(open("http://127.0.0.1:7001", WindowSpec{WindowLayout::Pairing, 900, 700, 800, 600, true}).ok());
  auto calls = app->calls();
  ASSERT_FALSE(calls.empty());
  // The new address is loaded first, with a trailing slash added. The window is brought forward
  // last by unminimize, show and set_focus, and the resizing for the new layout lies in between.
  EXPECT_EQ(calls.front(), "load_url http://127.0.0.1:7001/");
  EXPECT_THAT(std::vector<std::string>(calls.end() - 3, calls.end()), ElementsAre("unminimize", "show", "set_focus"));
}

TEST_F(MainWindowTest, NavigateLoadsOnlyANewAddressAndOnlyIntoAWindow) {
  // Without a window only the address is stored. With one, an address equal to the stored one
  // triggers no load.
  ASSERT_TRUE(window::navigate(shell->window, *app, "http://127.0.0.1:7000").ok());
  EXPECT_EQ(shell->window.url->get(), "http://127.0.0.1:7000");
  EXPECT_THAT(app->calls(), IsEmpty());
  ASSERT_TRUE(open("http://127.0.0.1:7000", kDefault).ok());
  app->clear_calls();
  ASSERT_TRUE(window::navigate(shell->window, *app, "http://127.0.0.1:7000").ok());
  EXPECT_THAT(app->calls(), IsEmpty()) << "the same address is not reloaded";
}

TEST_F(MainWindowTest, NavigationStaysOnTheDaemonsOriginAndSendsTheRestToTheBrowser) {
  // Points the log at the fixture's home, so each case can read daemon.log there or check that it
  // is absent.
  ScopedEnv env("CORVANE_TESSEL_HOME", home.string());
  struct Case {
    const char* stored;
    const char* target;
    bool allowed;
    const char* opened;  // what the opener got, or nullptr
    const char* logged;  // the line appended, or nullptr
  };
  // Allowed means the web view may follow the link itself. Origins compare with a trailing slash
  // ignored. The same scheme, host and port stays, with any path, query or fragment. Another port,
  // or another host name for the same machine, goes to the browser. Non-web schemes are refused
  // and only logged. With no stored address, every web page counts as foreign.
  std::vector<Case> cases = {
      {"http://127.0.0.1:7000", "http://127.0.0.1:7000/sessions?x=1#top", true, nullptr, nullptr},
      {"http://127.0.0.1:7000/", "http://127.0.0.1:7000", true, nullptr, nullptr},
      {"http://127.0.0.1:7000", "http://127.0.0.1:7001/", false, "http://127.0.0.1:7001/",
       "opened http://127.0.0.1:7001/ in the browser"},
      {"http://127.0.0.1:7000", "http://localhost:7000/", false, "http://localhost:7000/",
       "opened http://localhost:7000/ in the browser"},
      {"http://127.0.0.1:7000", "https://example.com/docs", false, "https://example.com/docs",
       "opened https://example.com/docs in the browser"},
      {"http://127.0.0.1:7000", "mailto:someone@example.com", false, nullptr,
       "not opening mailto:someone@example.com: not a web page"},
      {"http://127.0.0.1:7000", "about:blank", false, nullptr, "not opening about:blank: not a web page"},
      {"", "http://127.0.0.1:7000/", false, "http://127.0.0.1:7000/", "opened http://127.0.0.1:7000/ in the browser"},
  };
  for (const auto& c : cases) {
    app->clear_calls();
    // The log is removed before each case, so the absence check below sees only this case's
    // logging.
    std::filesystem::remove(home / "daemon.log");
    shell->window.url->set(c.stored);
    EXPECT_EQ(window::on_navigation(*app, *shell->window.url, c.target), c.allowed) << c.target;
    // The browser is opened on the app's runtime, not inside the handler. Its calls and log line
    // therefore exist only once the runtime is idle.
    app->runtime().wait_idle();
    if (c.opened) {
      EXPECT_THAT(app->calls(), ElementsAre(std::string("open_url ") + c.opened)) << c.target;
    } else {
      EXPECT_THAT(app->calls(), IsEmpty()) << c.target;
    }
    if (c.logged) {
      EXPECT_THAT(log(), HasSubstr(std::string(" [app] ") + c.logged + "\n")) << c.target;
    } else {
      EXPECT_FALSE(std::filesystem::exists(home / "daemon.log")) << c.target;
    }
  }
}

TEST_F(MainWindowTest, OnlyTheUserOnTheDaemonsPageHandsANewWindowToTheBrowser) {
  ScopedEnv env("CORVANE_TESSEL_HOME", home.string());
  struct Case {
    std::string name;
    platform::NewWindowRequest request;
    const char* opened;  // what the opener got, or nullptr
    const char* logged;  // the line appended, or nullptr
  };
  const std::string own = "http://127.0.0.1:7000";
  // A new-window request goes to the browser only when its opener has the stored origin, a
  // trailing slash aside, and it came from a user click. This holds even for pages of the daemon's
  // own origin, so no second in-app window is ever built. Requests from other origins, from an
  // opaque or unknown opener, or without a click are dropped without a log line. A non-web target
  // with a click is logged as refused.
  std::vector<Case> cases = {
      {"DaemonsPageOnAClick", {"https://example.com/", own, true}, "https://example.com/",
       "opened https://example.com/ in the browser"},
      {"DaemonsPageItsOwnOrigin", {own + "/dashboard", own + "/", true}, "http://127.0.0.1:7000/dashboard",
       "opened http://127.0.0.1:7000/dashboard in the browser"},
      {"DaemonsPageWithoutAClick", {"https://example.com/", own, false}, nullptr, nullptr},
      {"FrameOfAnotherPort", {"https://example.com/", "http://127.0.0.1:7001", true}, nullptr, nullptr},
      {"FrameOfAnotherSite", {"https://example.com/", "https://ads.example.net", true}, nullptr, nullptr},
      {"FrameOfNoOrigin", {"https://example.com/", "null", true}, nullptr, nullptr},
      {"OpenerUnknown", {"https://example.com/", "", true}, nullptr, nullptr},
      {"NoWebPageOnAClick", {"mailto:someone@example.com", "", true}, nullptr,
       "not opening mailto:someone@example.com: not a web page"},
      {"NoWebPageWithoutAClick", {"about:blank", "", false}, nullptr, nullptr},
  };
  shell->window.url->set(own);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->clear_calls();
    std::filesystem::remove(home / "daemon.log");
    window::on_new_window(*app, *shell->window.url, c.request);
    app->runtime().wait_idle();
    if (c.opened) {
      EXPECT_THAT(app->calls(), ElementsAre(std::string("open_url ") + c.opened));
    } else {
      EXPECT_THAT(app->calls(), IsEmpty());
    }
    if (c.logged) {
      EXPECT_THAT(log(), HasSubstr(std::string(" [app] ") + c.logged + "\n"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(home / "daemon.log"));
    }
  }
  // When the browser can't be opened, the attempt is still made once. The failure goes to the log
  // with the opener's message, and no in-app window takes its place.
  app->fail("open_url", "no browser");
  window::on_new_window(*app, *shell->window.url, {"https://example.com/", own, true});
  app->runtime().wait_idle();
  EXPECT_THAT(app->calls(), ElementsAre("open_url https://example.com/"));
  EXPECT_THAT(log(), HasSubstr(" [app] couldn't open https://example.com/: no browser\n"));
  EXPECT_THAT(app->calls_starting("build_window"), IsEmpty());
}

TEST_F(MainWindowTest, HandlersAnswerTheWebViewWhileTheOpenerStillRuns) {
  ScopedEnv env("CORVANE_TESSEL_HOME", home.string());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The fake opener blocks until released, so both handlers below must return while their opens
  // are still pending on the runtime. If they ran the opener inline, the test would hang.
  app->on_open_url = [released] { released.wait(); };
  shell->window.url->set("http://127.0.0.1:7000");
  EXPECT_FALSE(window::on_navigation(*app, *shell->window.url, "https://example.com/a"));
  window::on_new_window(*app, *shell->window.url, {"https://example.com/b", "http://127.0.0.1:7000/", true});
  release.set_value();
  app->runtime().wait_idle();
  // Both opens complete after the release, in either order.
  EXPECT_THAT(app->calls(),
              UnorderedElementsAre("open_url https://example.com/a", "open_url https://example.com/b"));
  EXPECT_THAT(log(), HasSubstr(" [app] opened https://example.com/a in the browser\n"));
}

}  // namespace
}  // namespace tessel::testing
