// The program's end of the web-view process, against fake web-view processes: windows built and operated
// through requests; the process started for the first window and ended with the last; navigations and new
// windows decided by the program's handlers; and a process that crashes, never starts, stops answering,
// ignores the end or talks nonsense, which never holds the program and takes its windows with it once.

#include <gmock/gmock.h>

#include <cmath>
#include <thread>

#include "platform/fake/fake_web_view.h"
#include "platform/webview/hosted_windows.h"
#include "tests/support/eventually.h"

namespace platform::webview {
namespace {

using fake::FakePeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Short bounds, so that a process that does not answer is given up on quickly.
Bounds short_bounds() {
  // Every bound is far below the tests' own waits: an operation is given up on after 300 ms, and a
  // ping every 50 ms notices a process that has gone silent while nothing is asked of it.
  Bounds b;
  b.start = 2s;
  b.build = 2s;
  b.op = 300ms;
  b.end = 300ms;
  b.ping = 50ms;
  return b;
}

// The application's side: records what the windows report; page calls are answered on a thread of their
// own, as the program's event loop would.
class RecordingEvents final : public WindowEvents {
 public:
  // Handlers run at once on the calling thread, so anything they record is seen straight away.
  void guarded(const char*, const std::function<void()>& handler) override { handler(); }
  void page_call(std::shared_ptr<Window> window, protocol::PageCall call, Respond respond) override {
    // Runs on a detached thread, so a handler that waits or answers late never blocks the thread
    // that delivered the call.
    std::thread([this, window, call, respond] {
      if (on_call) on_call(window, call, respond);
    }).detach();
  }
  void window_destroyed(const std::string& label, const std::string& cause) override {
    std::lock_guard lock(mutex);
    // Each record is the label and the cause joined by " | ", and the cause is empty for a window
    // closed on request.
    destroyed.push_back(label + " | " + cause);
    cv.notify_all();
  }
  std::vector<std::string> wait_destroyed(std::size_t n) {
    std::unique_lock lock(mutex);
    // Gives up after 5 s and returns whatever has arrived, so a test expecting n records fails on
    // the count instead of hanging; with n = 0 it returns at once.
    cv.wait_for(lock, 5s, [&] { return destroyed.size() >= n; });
    return destroyed;
  }

  std::function<void(std::shared_ptr<Window>, protocol::PageCall, Respond)> on_call;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> destroyed;
};

using tessel::testing::eventually;

class HostedWindowsTest : public ::testing::Test {
 protected:
  // Ends any process still running, so no fake process outlives its test.
  void TearDown() override { windows.shut_down(); }

  WindowSettings settings(std::string url = "http://127.0.0.1:7000/") {
    WindowSettings s;
    s.label = "main";
    s.url = std::move(url);
    s.title = "Corvane Tessel";
    s.width = 1100;
    s.height = 720;
    s.min_width = 960;
    s.min_height = 600;
    s.decorations = false;
    s.theme = Theme::Dark;
    s.init_script = "init";
    // Records every navigation it is asked about and allows only those under the daemon's address.
    s.on_navigation = [this](const std::string& target) {
      std::lock_guard lock(handled_mutex);
      navigations.push_back(target);
      return target.rfind("http://127.0.0.1:7000/", 0) == 0;
    };
    // Records each new-window request as its address, its opener and whether the user clicked.
    s.on_new_window = [this](const NewWindowRequest& request) {
      std::lock_guard lock(handled_mutex);
      new_windows.push_back(request.url + " from " + request.opener + (request.user_gesture ? " (user)" : ""));
    };
    return s;
  }

  std::shared_ptr<Window> build() {
    auto built = windows.build(settings());
    EXPECT_TRUE(built.ok()) << built.error();
    // Returns nullptr on failure, so a caller tests the pointer after the expectation has reported
    // the error.
    return built.ok() ? *built : nullptr;
  }

  fake::FakeWebViews peers;
  RecordingEvents events;
  // Declared after peers and events, which it uses, so it is built after them and destroyed before
  // them.
  HostedWindows windows{peers.launcher(), events, short_bounds()};
  std::mutex handled_mutex;
  std::vector<std::string> navigations;
  std::vector<std::string> new_windows;
};

TEST_F(HostedWindowsTest, TheFirstWindowStartsTheProcessWithTheSettingsAndOperationsAreItsRequests) {
  EXPECT_EQ(peers.launches(), 0u) << "nothing starts before a window is needed";
  auto window = build();
  ASSERT_TRUE(window);
  ASSERT_EQ(peers.launches(), 1u);
  auto peer = peers.peer(0);
  // The Build request the fake received must equal the setup made from the same settings.
  auto sent = peer->wait_for<protocol::Build>();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->window == protocol::setup_of(settings()));
  // Because the settings have handlers, the process is told to ask about navigations and to report
  // new windows.
  EXPECT_TRUE(sent->window.asks_navigation && sent->window.reports_new_windows);
  EXPECT_EQ(windows.get("main"), window);
  EXPECT_FALSE(windows.empty());

  ASSERT_TRUE(window->set_min_inner_size(560, 640).ok());
  ASSERT_TRUE(window->set_inner_size(640, 760).ok());
  ASSERT_TRUE(window->set_resizable(false).ok());
  ASSERT_TRUE(window->maximize().ok());
  ASSERT_TRUE(window->load_url("http://127.0.0.1:7000/pairing").ok());
  auto model = peer->window("main");
  ASSERT_TRUE(model);
  EXPECT_EQ(std::tie(model->min_width, model->min_height, model->width, model->height),
            std::tuple(560., 640., 640., 760.));
  EXPECT_FALSE(model->resizable);
  EXPECT_EQ(*window->is_maximized(), true);
  EXPECT_EQ(*window->is_maximizable(), true);
  EXPECT_EQ(*window->url(), "http://127.0.0.1:7000/pairing");
  auto monitor = window->current_monitor();
  ASSERT_TRUE(monitor.ok() && monitor->has_value());
  // The monitor comes from the fake, which reports a work area 1920 wide.
  EXPECT_EQ((*monitor)->work_width, 1920u);
  EXPECT_EQ(peers.launches(), 1u) << "one process for every window";
}

TEST_F(HostedWindowsTest, SizesAWindowCannotTakeAreRefusedBeforeTheyCross) {
  auto window = build();
  ASSERT_TRUE(window);
  auto before = peers.peer(0)->received().size();
  // A NaN width is refused on the program's side.
  auto refused = window->set_inner_size(std::nan(""), 600);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "runtime error: invalid size nan x 600.000000");
  // Nothing more reached the process after the refusal.
  EXPECT_EQ(peers.peer(0)->received().size(), before);
  auto s = settings();
  s.label = "other";
  s.width = -1;
  // A negative width is refused when building too, and the message prints each size to six
  // decimals.
  EXPECT_THAT(windows.build(s).error(), HasSubstr("runtime error: invalid size -1.000000 x 720.000000"));
}

TEST_F(HostedWindowsTest, NavigationsAndNewWindowsAreDecidedByTheProgramFromTheFirstLoadOn) {
  // The first load asks before the window is even reported built.
  peers.next.answers = false;
  std::thread builder([&] { (void)windows.build(settings()); });
  // Polls with a zero wait until the fake has received Build.
  ASSERT_TRUE(eventually([&] { return peers.peer(0) && peers.peer(0)->wait_for<protocol::Build>(0ms); }));
  peers.next.answers = true;
  auto peer = peers.peer(0);
  // The first load's navigation is decided by the program while the build is still open.
  EXPECT_EQ(peer->ask_navigation("main", "http://127.0.0.1:7000/"), true);
  peer->set_answers(true);
  builder.join();  // its request was never answered: it has given up, and the process with it

  auto window = build();
  // The first process was ended along with its failed build, so this window lives on a second one.
  peer = peers.peer(1);
  EXPECT_EQ(peer->ask_navigation("main", "http://127.0.0.1:7000/dashboard"), true);
  EXPECT_EQ(peer->ask_navigation("main", "https://example.com/"), false);
  EXPECT_EQ(peer->ask_navigation("nobody", "http://127.0.0.1:7000/"), false) << "a window it does not know";
  peer->report_new_window("main", "https://example.com/new", "http://127.0.0.1:7000", true);
  // The new-window report is handled asynchronously, so the test polls for it.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(handled_mutex);
    return !new_windows.empty();
  }));
  std::lock_guard lock(handled_mutex);
  EXPECT_THAT(navigations, ElementsAre("http://127.0.0.1:7000/", "http://127.0.0.1:7000/dashboard",
                                       "https://example.com/"));
  // The report is only recorded; no window is built for it.
  EXPECT_THAT(new_windows, ElementsAre("https://example.com/new from http://127.0.0.1:7000 (user)"));
}

TEST_F(HostedWindowsTest, TheLastWindowGoneEndsTheProcessAndTheNextWindowStartsANewOne) {
  auto window = build();
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->close().ok());
  EXPECT_THAT(events.wait_destroyed(1), ElementsAre("main | ")) << "closed: no cause";
  auto first = peers.peer(0);
  // Closing the last window sends Quit to its process.
  EXPECT_TRUE(first->wait_for<protocol::Quit>());
  EXPECT_TRUE(eventually([&] { return first->ended(); }));
  EXPECT_EQ(windows.get("main"), nullptr);
  EXPECT_TRUE(windows.empty());
  // The handle outlives its window, and every operation on it fails with this text.
  EXPECT_EQ(window->show().error(), "runtime error: the window no longer exists");
  EXPECT_FALSE(window->lost()) << "closed, not lost";

  auto again = build();
  ASSERT_TRUE(again);
  EXPECT_EQ(peers.launches(), 2u);
  EXPECT_EQ(first->kills(), 0) << "it ended when told";
}

TEST_F(HostedWindowsTest, AProcessThatEndsUnexpectedlyTakesItsWindowWithItOnce) {
  auto window = build();
  ASSERT_TRUE(window);
  // The fake ends as if killed by a signal, with this text as its cause.
  peers.peer(0)->crash("signal 11");
  EXPECT_THAT(events.wait_destroyed(1),
              ElementsAre("main | the web view's process ended unexpectedly (signal 11)"));
  EXPECT_EQ(window->show().error(), "runtime error: the window no longer exists");
  // lost is true for a window taken by its process's failure, unlike one that was closed.
  EXPECT_TRUE(window->lost());
  EXPECT_EQ(windows.get("main"), nullptr);
  ASSERT_TRUE(build());
  EXPECT_EQ(peers.launches(), 2u);
  std::this_thread::sleep_for(50ms);  // nothing more comes of the old one
  EXPECT_EQ(events.wait_destroyed(1).size(), 1u);
}

TEST_F(HostedWindowsTest, AProcessThatStopsAnsweringIsEndedWithinTheBoundAndTakesItsWindow) {
  auto window = build();
  ASSERT_TRUE(window);
  peers.peer(0)->set_answers(false);
  auto started = std::chrono::steady_clock::now();
  // show waits no longer than the 300 ms operation bound before giving up on the process.
  auto shown = window->show();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(shown.error(), "runtime error: the web view's process stopped answering");
  EXPECT_EQ(windows.get("main"), nullptr) << "lost from the moment it was given up on";
  EXPECT_TRUE(window->lost());
  started = std::chrono::steady_clock::now();
  // Once the window is lost, its operations fail at once without sending a request.
  EXPECT_FALSE(window->set_focus().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms) << "and is asked nothing more";
  EXPECT_THAT(events.wait_destroyed(1), ElementsAre("main | the web view's process stopped answering"));
  // The silent process is killed exactly once.
  EXPECT_EQ(peers.peer(0)->kills(), 1);
  ASSERT_TRUE(build());
  EXPECT_EQ(peers.launches(), 2u);
}

TEST_F(HostedWindowsTest, AProcessThatStopsAnsweringIsEndedByItsPingsWhileNothingIsAskedOfIt) {
  auto window = build();
  ASSERT_TRUE(window);
  auto peer = peers.peer(0);
  // With a ping every 50 ms, three arrive quickly while the process answers.
  ASSERT_TRUE(eventually([&] { return peer->pings() >= 3; })) << "an answering process is pinged";
  EXPECT_FALSE(peer->ended());
  EXPECT_TRUE(events.wait_destroyed(0).empty());

  // From now on the pings go unanswered, and that alone ends the process and its window.
  peer->set_answers(false);
  EXPECT_THAT(events.wait_destroyed(1), ElementsAre("main | the web view's process stopped answering"));
  EXPECT_EQ(peer->kills(), 1);
  EXPECT_EQ(windows.get("main"), nullptr);
  ASSERT_TRUE(build());
  EXPECT_EQ(peers.launches(), 2u);
}

// Stopped, its process may not have been reaped yet: a window asked for at once goes to a new one.
TEST_F(HostedWindowsTest, AStoppedProcessTakesNoNewWindowWhileItEnds) {
  auto window = build();
  ASSERT_TRUE(window);
  // A build right after the process is given up on starts a new process rather than waiting for
  // the old one to end.
  peers.peer(0)->set_answers(false);
  EXPECT_FALSE(window->show().ok());
  ASSERT_TRUE(build());
  EXPECT_EQ(peers.launches(), 2u);
  EXPECT_THAT(events.wait_destroyed(1), ElementsAre("main | the web view's process stopped answering"));
}

TEST_F(HostedWindowsTest, AProcessThatNeverStartsOrFailsTheBuildIsEndedWithoutAWindow) {
  struct Case {
    std::string name;
    fake::PeerBehaviour behaviour;
    std::string error;
    bool killed;
  };
  fake::PeerBehaviour silent;
  // A fake that never says it is ready runs into the start bound.
  silent.says_ready = false;
  fake::PeerBehaviour refusing;
  // A fake that refuses the build returns this error.
  refusing.build_error = "runtime error: the web view does not run as root with its sandbox on";
  for (const auto& c :
       {Case{"NeverReady", silent, "runtime error: the web view's process did not start in time", true},
        Case{"BuildRefused", refusing, *refusing.build_error, false}}) {
    SCOPED_TRACE(c.name);
    peers.next = c.behaviour;
    auto launched = peers.launches();
    auto built = windows.build(settings());
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), c.error);
    auto peer = peers.peer(launched);
    EXPECT_TRUE(eventually([&] { return peer->ended(); })) << "a process without a window is ended";
    // The silent process is killed, while the refusing one, which still answers, ends without a
    // kill.
    EXPECT_EQ(peer->kills(), c.killed ? 1 : 0);
    EXPECT_EQ(windows.get("main"), nullptr);
  }
  EXPECT_TRUE(events.wait_destroyed(0).empty()) << "no window was ever there";
}

TEST_F(HostedWindowsTest, AProcessThatIgnoresTheEndIsKilledAfterTheBound) {
  // The fake ignores Quit, so only the kill after the end bound stops it.
  peers.next.ends_on_quit = false;
  auto window = build();
  ASSERT_TRUE(window);
  // The process reports the window gone from its side, which leaves no window and so starts its
  // end.
  peers.peer(0)->destroy("main");
  EXPECT_THAT(events.wait_destroyed(1), ElementsAre("main | "));
  EXPECT_TRUE(eventually([&] { return peers.peer(0)->kills() == 1; }));
  EXPECT_EQ(events.wait_destroyed(1).size(), 1u) << "its end is no news";
}

TEST_F(HostedWindowsTest, AProcessThatSendsWhatCannotBeReadIsEnded) {
  struct Case {
    std::string name;
    std::string body;
  };
  // A reply nested 100,000 deep would overflow the reader thread's stack if anything recursed into it.
  std::string deep = R"({"type":"reply","id":1,"ok":true,"value":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}";
  const std::vector<Case> cases = {{"NotJson", "{]}"}, {"AReplyNestedAHundredThousandDeep", deep}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Each case runs on a fresh process, because the previous one was ended by its bad message;
    // case i is therefore on peer i.
    auto window = build();
    ASSERT_TRUE(window);
    std::string frame;
    // Builds the four-byte length header low byte first, and the body follows it directly.
    for (int b = 0; b < 4; ++b) frame.push_back(static_cast<char>((cases[i].body.size() >> (8 * b)) & 0xff));
    peers.peer(i)->send_bytes(frame + cases[i].body);
    auto destroyed = events.wait_destroyed(i + 1);
    ASSERT_EQ(destroyed.size(), i + 1);
    EXPECT_THAT(destroyed[i],
                HasSubstr("main | the web view's process sent a message that could not be read: "));
    // The process that sent the bad message is killed.
    EXPECT_TRUE(eventually([&] { return peers.peer(i)->kills() == 1; }));
  }
}

TEST_F(HostedWindowsTest, APageCallReachesTheProgramWithItsWindowAndIsAnsweredOnce) {
  auto window = build();
  ASSERT_TRUE(window);
  // Runs on the events' detached thread and checks that the call carries its window, command,
  // arguments and page as they were sent.
  events.on_call = [&](std::shared_ptr<Window> from, protocol::PageCall call, Respond respond) {
    EXPECT_EQ(from, window);
    EXPECT_EQ(call.command, "update_status");
    EXPECT_EQ(call.args, "{}");
    EXPECT_EQ(call.page, "http://127.0.0.1:7000/");
    respond(nlohmann::json{{"state", "idle"}});
    respond(err("a second answer"));  // goes nowhere
  };
  auto answer = peers.peer(0)->call("main", "update_status", "{}", "http://127.0.0.1:7000/");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->text, R"({"state":"idle"})");
  // Leaves time for a second answer to arrive if one had been sent, then counts the CallAnswer
  // messages.
  std::this_thread::sleep_for(50ms);
  auto received = peers.peer(0)->received();
  EXPECT_EQ(std::count_if(received.begin(), received.end(),
                          [](const auto& m) { return std::holds_alternative<protocol::CallAnswer>(m); }),
            1);
}

// An error text may quote what the page sent: one the process would refuse goes as a short error instead.
TEST_F(HostedWindowsTest, AnAnswerTooLargeForTheProcessIsAnErrorAndTheProcessGoesOn) {
  auto window = build();
  ASSERT_TRUE(window);
  events.on_call = [&](std::shared_ptr<Window>, protocol::PageCall call, Respond respond) {
    // An error text longer than the largest body the protocol takes.
    if (call.command == "huge")
      return respond(err("Command " + std::string(protocol::kMaxBody, 'x') + " not allowed"));
    respond(nlohmann::json(nullptr));
  };
  // Long enough for 64 MiB of text to be built and measured under a sanitizer.
  auto huge = peers.peer(0)->call("main", "huge", "{}", "http://127.0.0.1:7000/", 60s);
  ASSERT_TRUE(huge);
  EXPECT_FALSE(huge->ok);
  // The over-long error is replaced by this short one.
  EXPECT_EQ(huge->text, "the command's answer is too large for the page");
  // The process still answers the next call after the refusal.
  auto next = peers.peer(0)->call("main", "update_status", "{}", "http://127.0.0.1:7000/");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "null");
  EXPECT_FALSE(peers.peer(0)->ended());
}

TEST_F(HostedWindowsTest, ShutDownEndsTheProcessAndNoWindowIsBuiltAfter) {
  ASSERT_TRUE(build());
  windows.shut_down();
  // Checked at once, without polling, so shut_down must not return before the process has ended.
  EXPECT_TRUE(peers.peer(0)->ended());
  // Any build after shut_down fails without starting a process.
  EXPECT_EQ(windows.build(settings()).error(), "runtime error: the event loop has ended");
  EXPECT_EQ(peers.launches(), 1u);
}

TEST_F(HostedWindowsTest, ALaunchThatFailsIsTheBuildsError) {
  // The launcher's error becomes the build's error unchanged.
  peers.launch_error = "runtime error: couldn't start the web view's process: No such file or directory";
  EXPECT_EQ(windows.build(settings()).error(), *peers.launch_error);
  peers.launch_error.reset();
  // A failed launch leaves nothing behind that blocks the next build.
  EXPECT_TRUE(build());
}

// --- a process started ahead for a window expected soon

std::size_t count_prepares(const FakePeer& peer) {
  // Takes the fake's record of what it received and counts the Prepare messages in it.
  auto received = peer.received();
  return static_cast<std::size_t>(std::count_if(received.begin(), received.end(), [](const auto& m) {
    return std::holds_alternative<protocol::Prepare>(m);
  }));
}

// Pings far apart, so that the only ping is the one a build asks before it takes a prepared process.
Bounds rare_pings() {
  Bounds b = short_bounds();
  b.ping = 60s;
  // The 200 ms claim bound limits the one ping a build sends a prepared process before taking it.
  b.claim = 200ms;
  return b;
}

TEST_F(HostedWindowsTest, APreparedProcessTakesTheNextWindowOnceItHasAnsweredAndIsNotEndedForWantOfOne) {
  HostedWindows own{peers.launcher(), events, rare_pings()};
  // Starts a process ahead of time, to be ended if no window claims it within 150 ms.
  ASSERT_TRUE(own.prepare(Theme::Light, 150ms).ok());
  auto peer = peers.peer(0);
  ASSERT_TRUE(peer);
  auto prepared = peer->wait_for<protocol::Prepare>();
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->theme, Theme::Light) << "the engine's colour scheme is fixed as it starts";
  EXPECT_TRUE(own.empty()) << "nothing is built ahead";
  EXPECT_EQ(own.get("main"), nullptr);
  // A second prepare while one process is already prepared starts no second engine.
  ASSERT_TRUE(own.prepare(Theme::Light, 150ms).ok());
  EXPECT_EQ(count_prepares(*peer), 1u) << "its engine starts once";
  // With the 60 s interval a prepared process is not pinged, so the count starts at zero.
  EXPECT_EQ(peer->pings(), 0);

  auto built = own.build(settings());
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(peers.launches(), 1u);
  EXPECT_TRUE(peer->wait_for<protocol::Build>());
  EXPECT_EQ(peer->pings(), 1) << "asked once whether it still answers before the window went to it";
  std::this_thread::sleep_for(300ms);  // past the time it was prepared for
  // Once it holds a window, its prepared time no longer ends it.
  EXPECT_FALSE(peer->ended());
  EXPECT_TRUE((*built)->show().ok());
  own.shut_down();
}

TEST_F(HostedWindowsTest, APreparedProcessThatNoWindowClaimsIsEndedAfterItsTimeWhichALaterPrepareMovesOn) {
  ASSERT_TRUE(windows.prepare(Theme::Dark, 150ms).ok());
  ASSERT_TRUE(windows.prepare(Theme::Dark, 2s).ok());  // the later of the two holds
  auto peer = peers.peer(0);
  // Past the first deadline but before the second, so the process is still running.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(peer->ended());
  // When its time runs out it is told to end with Quit rather than killed.
  EXPECT_TRUE(peer->wait_for<protocol::Quit>(5s)) << "told to end";
  EXPECT_TRUE(eventually([&] { return peer->ended(); }));
  EXPECT_EQ(peer->kills(), 0);
  EXPECT_TRUE(events.wait_destroyed(0).empty()) << "no window was there";
  // The next window starts a new process, since the old one has ended.
  ASSERT_TRUE(build());
  EXPECT_EQ(peers.launches(), 2u);
}

TEST_F(HostedWindowsTest, APreparedProcessThatEndedOrStoppedAnsweringGivesWayToANewOneForTheWindow) {
  struct Case {
    std::string name;
    std::function<void(FakePeer&)> meanwhile;
    // The allowed range for the number of kills of the prepared process.
    int least_kills, most_kills;
  };
  // A crash its reader hasn't seen yet looks to the claim's ping like a process that stopped answering, and
  // the kill that follows finds it gone.
  const std::vector<Case> cases = {
      {"Crashed", [](FakePeer& peer) { peer.crash("signal 11"); }, 0, 1},
      {"StoppedAnswering", [](FakePeer& peer) { peer.set_answers(false); }, 1, 1},
  };
  HostedWindows own{peers.launcher(), events, rare_pings()};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Prepared for 60 s, so only the claim's ping, not the prepared time, can give the process up.
    ASSERT_TRUE(own.prepare(Theme::Dark, 60s).ok());
    auto prepared = peers.peer(peers.launches() - 1);
    cases[i].meanwhile(*prepared);
    auto started = std::chrono::steady_clock::now();
    auto built = own.build(settings());
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "within the claim bound, not the build's";
    auto used = peers.peer(peers.launches() - 1);
    // The window went to a new process, not the prepared one.
    EXPECT_NE(used, prepared);
    EXPECT_TRUE(used->wait_for<protocol::Build>());
    EXPECT_TRUE(eventually([&] { return prepared->ended(); }));
    EXPECT_GE(prepared->kills(), cases[i].least_kills);
    EXPECT_LE(prepared->kills(), cases[i].most_kills);
    // Closed before the next case, because a prepare while a window is open changes nothing.
    ASSERT_TRUE((*built)->close().ok());
    EXPECT_EQ(events.wait_destroyed(i + 1).size(), i + 1);
  }
  EXPECT_THAT(events.wait_destroyed(2), ElementsAre("main | ", "main | ")) << "only the windows' own ends";
  own.shut_down();
}

TEST_F(HostedWindowsTest, APrepareWhileAWindowIsOpenChangesNothing) {
  auto window = build();
  ASSERT_TRUE(window);
  // It would end within 50 ms if the prepare counted; the 200 ms wait below is well past that.
  ASSERT_TRUE(windows.prepare(Theme::Dark, 50ms).ok());
  auto peer = peers.peer(0);
  std::this_thread::sleep_for(200ms);
  // A process that holds a window is sent no Prepare.
  EXPECT_EQ(count_prepares(*peer), 0u);
  EXPECT_FALSE(peer->ended()) << "a process with a window ends with its last window only";
  EXPECT_TRUE(window->show().ok());
  ASSERT_TRUE(window->close().ok());
  // Closing the last window still ends the process in the usual way.
  EXPECT_TRUE(peer->wait_for<protocol::Quit>());
  EXPECT_EQ(peers.launches(), 1u);
}

TEST_F(HostedWindowsTest, APrepareThatFailsEndsTheProcessAndOneAfterShutDownStartsNone) {
  // The next fake refuses to prepare, with this error.
  peers.next.prepare_error = "runtime error: the web view does not run as root with its sandbox on";
  EXPECT_EQ(windows.prepare(Theme::Dark, 60s).error(), *peers.next.prepare_error);
  EXPECT_TRUE(eventually([&] { return peers.peer(0)->ended(); }));
  // Later fakes behave normally again.
  peers.next = {};
  ASSERT_TRUE(windows.prepare(Theme::Dark, 60s).ok());
  windows.shut_down();
  EXPECT_TRUE(peers.peer(1)->ended()) << "a prepared process ends with the program";
  // After shut_down a prepare fails and starts nothing, which leaves two launches in all.
  EXPECT_EQ(windows.prepare(Theme::Dark, 60s).error(), "runtime error: the event loop has ended");
  EXPECT_EQ(peers.launches(), 2u);
}

}  // namespace
}  // namespace platform::webview
