/*
 * Tests tray creation, view drawing, item comparison, menu ids and tray event handling against the
 * fake app. TrayTest creates a tray in SetUp. Its draw applies a TrayView through
 * tray::apply_view, and the tests read the recorded calls to see which of image, tooltip and menu
 * were set. The cases show apply_view setting only what differs from the last view it recorded,
 * and recording the new view even when a step fails. A panic in the fake app throws Panicked,
 * which lets the tests observe program-ending failures.
 */
#include <gmock/gmock.h>

#include "src/tray_actions.h"
#include "tests/support/shell_fixture.h"

namespace tessel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class TrayTest : public ShellFixture {
 protected:
  // A tray that fails to create stops every test here, with the error as the message.
  void SetUp() override {
    ShellFixture::SetUp();
    auto created = tray::create(*app);
    ASSERT_TRUE(created.ok()) << created.error();
    tray_ = *created;
  }

  platform::Status draw(const TrayView& view) { return tray::apply_view(*tray_, *app, view); }

  std::shared_ptr<tray::Tray> tray_;
};

// Creation is a single platform call: a 32-px-wide offline image, no menu on left click, and no
// view applied yet.
TEST_F(TrayTest, CreatesTheIconWithTheOfflineImageAndProductTooltipAndNoMenuOnLeftClick) {
  EXPECT_THAT(app->calls(), ElementsAre("create_tray_icon tessel Corvane Tessel"));
  EXPECT_EQ(app->tray->image.width, 32u);
  EXPECT_FALSE(app->tray->settings.menu_on_left_click);
  EXPECT_FALSE(tray_->applied.get());
}

// Ids are index:action, and the separator takes index 2 without printing one, so Quit is 3.
TEST_F(TrayTest, OfflineViewDrawsItsFourEntriesWithTheirIds) {
  app->clear_calls();
  ASSERT_TRUE(draw(tray::offline_view()).ok());
  EXPECT_THAT(app->calls(),
              ElementsAre("set_image 32x32", "set_tooltip Corvane Tessel · not answering",
                          "set_menu [0: Corvane Tessel not answering (disabled) (image)|1: Reconnecting… "
                          "(disabled)|-|3:quit Quit]"));
}

// The changes expected: a tone change resets only the image, a check mark resends the whole menu,
// and an empty tooltip still counts as a change.
TEST_F(TrayTest, DrawsOnlyWhatChanged) {
  ASSERT_TRUE(draw(online_view()).ok());
  struct Case {
    const char* name;
    std::function<void(TrayView&)> change;
    std::vector<std::string> calls;
  };
  std::vector<Case> cases = {
      {"same view", [](TrayView&) {}, {}},
      {"tooltip only", [](TrayView& v) { v.tooltip = "Corvane Tessel · 1 session"; },
       {"set_tooltip Corvane Tessel · 1 session"}},
      {"tone only", [](TrayView& v) { v.tone = Tone::Attention; }, {"set_image 32x32"}},
      {"one check mark", [](TrayView& v) { v.items[2].checked = true; },
       {"set_menu [0:openTessel Open Tessel|-|2:togglePause Pause [x]|3:quit Quit]"}},
      {"an empty tooltip is still set", [](TrayView& v) { v.tooltip.clear(); }, {"set_tooltip "}},
      {"no items", [](TrayView& v) { v.items.clear(); }, {"set_menu []"}},
  };
  for (const auto& c : cases) {
    TrayView view = online_view();
    c.change(view);
    // The previous case left its changed view recorded, so the baseline is drawn again before each
    // case.
    ASSERT_TRUE(draw(online_view()).ok());
    app->clear_calls();
    ASSERT_TRUE(draw(view).ok()) << c.name;
    EXPECT_EQ(app->calls(), c.calls) << c.name;
  }
}

// After the failed tooltip, drawing the same view again makes no call, so the failed draw had
// recorded it.
TEST_F(TrayTest, AFailedStepLeavesTheNewViewRecorded) {
  ASSERT_TRUE(draw(online_view()).ok());
  TrayView next = online_view();
  next.tone = Tone::Attention;
  next.tooltip = "attention";
  app->fail("set_tooltip", "no tray host");
  auto failed = draw(next);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no tray host");
  app->succeed("set_tooltip");
  app->clear_calls();
  ASSERT_TRUE(draw(next).ok());
  EXPECT_THAT(app->calls(), IsEmpty()) << "the same view again changes nothing";
}

// The failed set_menu leaves the platform's entry count as before.
TEST_F(TrayTest, AFailedMenuKeepsThePreviousMenu) {
  ASSERT_TRUE(draw(online_view()).ok());
  auto menu_before = app->tray->menu.entries.size();
  TrayView next = online_view();
  next.items.push_back(normal("Dot", std::nullopt, Tone::Online));
  app->fail("set_menu", "no menu");
  auto failed = draw(next);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no menu");
  EXPECT_EQ(app->tray->menu.entries.size(), menu_before);
}

// The built-in images belong to the program: one that doesn't decode ends it, with nothing logged as a
// drawing failure and nothing drawn after it.
TEST_F(TrayTest, ABuiltInImageThatDoesNotDecodeEndsTheProgram) {
  struct Case {
    const char* name;
    std::function<void(TrayView&)> change;
    const char* panic;
  };
  std::vector<Case> cases = {
      {"tray image of a new tone", [](TrayView& v) { v.tone = Tone::Attention; },
       "panic a tray icon (attention) doesn't decode: corrupt image"},
      {"status dot of a menu entry",
       [](TrayView& v) { v.items.push_back(normal("Dot", std::nullopt, Tone::Online)); },
       "panic a status dot (online) doesn't decode: corrupt image"},
  };
  // Hands the tray to the shell so redraw_tray draws it.
  shell->tray.set(tray_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding must work for the baseline draw; it fails only for the changed view.
    app->succeed("decode_png");
    ASSERT_TRUE(draw(online_view()).ok());
    TrayView view = online_view();
    c.change(view);
    // The snapshot carries the changed view, which is the one redraw_tray draws.
    shell->snapshot.set(StateSnapshot{LaunchedBy::Desktop, DesktopView{view, std::nullopt, std::nullopt, 0}});
    app->fail("decode_png", "corrupt image");
    app->clear_calls();
    // The panic must be the only call, so nothing is drawn after the failed decode.
    EXPECT_THROW(shell::redraw_tray(*app), platform::fake::Panicked);
    EXPECT_THAT(app->calls(), ElementsAre(c.panic));
  }
  EXPECT_THAT(log(), Not(HasSubstr("couldn't draw the tray")));

  app->clear_calls();
  // Creation also decodes the offline icon, so it panics the same way.
  EXPECT_THROW((void)tray::create(*app), platform::fake::Panicked);
  EXPECT_THAT(app->calls(), ElementsAre("panic a tray icon (offline) doesn't decode: corrupt image"));
}

// A separator equals any other separator whatever its other fields. Normal items differ on text,
// action, tone or the fourth argument. Checkboxes differ on checked or action, and items of
// different kinds are never equal.
TEST(TrayItemsEqual, ComparesWhatEachKindCarries) {
  struct Case {
    TrayItem a, b;
    bool equal;
  };
  std::vector<Case> cases = {
      {separator(), TrayItem{TrayItem::Kind::Separator, "x", true, true, TrayAction::Quit, Tone::Online}, true},
      {normal("A"), normal("A"), true},
      {normal("A"), normal("B"), false},
      {normal("A", TrayAction::Pair), normal("A"), false},
      {normal("A", std::nullopt, Tone::Online), normal("A", std::nullopt, Tone::Offline), false},
      {normal("A", std::nullopt, std::nullopt, true), normal("A", std::nullopt, std::nullopt, false), false},
      {checkbox("A", true, TrayAction::TogglePause), checkbox("A", false, TrayAction::TogglePause), false},
      {checkbox("A", true, TrayAction::TogglePause), checkbox("A", true, TrayAction::Pair), false},
      {normal("A", TrayAction::Pair), checkbox("A", false, TrayAction::Pair), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(tray_items_equal({cases[i].a}, {cases[i].b}), cases[i].equal) << "case " << i;
  }
}

// The index counts separators too. An item with no action leaves nothing after the colon.
TEST(TrayMenuId, CountsSeparatorsAndLeavesTheActionEmptyWhenThereIsNone) {
  EXPECT_EQ(tray::menu_id(0, normal("x")), "0:");
  EXPECT_EQ(tray::menu_id(2, normal("x", TrayAction::Pair)), "2:pair");
  EXPECT_EQ(tray::menu_id(11, checkbox("x", true, TrayAction::ToggleStartWithWindows)), "11:toggleStartWithWindows");
}

// Only the exact text "quit" after the first colon quits: "1:2:quit" leaves "2:quit", and an id
// with no colon quits nothing. Each case gets a fresh app because quitting sets its exit code.
TEST_F(TrayTest, MenuEventsStartOnlyTheActionAfterTheFirstColon) {
  struct Case {
    const char* id;
    bool quits;
  };
  for (auto c : {Case{"3:quit", true}, Case{"quit", false}, Case{"3:", false}, Case{"3:Quit", false},
                 Case{"1:2:quit", false}, Case{"", false}}) {
    auto fresh = std::make_unique<platform::fake::FakeApp>(time, config::build_context());
    auto s = std::make_shared<Shell>(home, std::nullopt);
    fresh->manage(s);
    shell::on_tray_menu_event(*fresh, c.id);
    fresh->runtime().wait_idle();
    EXPECT_EQ(fresh->exit_code(), c.quits ? std::optional<int>(0) : std::nullopt) << c.id;
  }
}

// Only a left-button click released opens the window; a right click, a left press and a
// double-click open nothing.
TEST_F(TrayTest, LeftButtonReleaseOpensTheWindowOtherEventsDoNothing) {
  attach();
  using E = platform::TrayIconEvent;
  shell::on_tray_icon_event(*app, E{E::Kind::Click, platform::MouseButton::Right, platform::ButtonState::Up});
  shell::on_tray_icon_event(*app, E{E::Kind::Click, platform::MouseButton::Left, platform::ButtonState::Down});
  shell::on_tray_icon_event(*app, E{E::Kind::DoubleClick, platform::MouseButton::Left, platform::ButtonState::Up});
  app->runtime().wait_idle();
  EXPECT_THAT(app->calls_starting("build_window"), IsEmpty());
  shell::on_tray_icon_event(*app, E{E::Kind::Click, platform::MouseButton::Left, platform::ButtonState::Up});
  app->runtime().wait_idle();
  EXPECT_EQ(app->calls_starting("build_window").size(), 1u);
}

// One menu-opening scenario: attached and window_open set up the shell, items fill the view's
// menu, and prepared says whether prepare_window is expected.
struct MenuOpeningCase {
  const char* name;
  bool attached;
  std::vector<TrayItem> items;
  bool window_open;
  bool prepared;
};

// The menu opening is a hint that the window may be asked for: the platform gets ready for it then, and only
// when the menu offers it and it can open.
TEST_F(TrayTest, AMenuOpeningWithAnEntryThatOpensTheWindowHasItExpected) {
  const auto quit = normal("Quit", TrayAction::Quit);
  const std::vector<MenuOpeningCase> cases = {
      {"OpenTessel", true, {normal("Open Tessel", TrayAction::OpenTessel), quit}, false, true},
      {"Pair", true, {normal("Pair", TrayAction::Pair), quit}, false, true},
      {"OpenTesselDisabled", true, {normal("Open Tessel", TrayAction::OpenTessel, std::nullopt, false), quit}, false,
       false},
      {"NoEntryOpensIt", true, {checkbox("Pause", false, TrayAction::TogglePause), quit}, false, false},
      {"NotAttached", false, {normal("Open Tessel", TrayAction::OpenTessel), quit}, false, false},
      {"WindowAlreadyOpen", true, {normal("Open Tessel", TrayAction::OpenTessel), quit}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_unique<platform::fake::FakeApp>(time, config::build_context());
    auto s = std::make_shared<Shell>(home, std::nullopt);
    fresh->manage(s);
    // Attaches directly instead of through attach(), since this shell is not the fixture's.
    if (c.attached) s->attached.set(AttachedDaemon{"http://127.0.0.1:7000", "token", nullptr});
    auto snapshot = state_with(std::nullopt);
    snapshot.desktop->tray.items = c.items;
    apply_state(*fresh, snapshot);
    if (c.window_open) shell::show_window(*fresh);
    fresh->clear_calls();
    shell::on_tray_menu_opening(*fresh);
    EXPECT_EQ(fresh->calls_starting("prepare_window"),
              c.prepared ? std::vector<std::string>{"prepare_window dark 5000"} : std::vector<std::string>{});
    EXPECT_THAT(fresh->calls_starting("build_window"), IsEmpty()) << "nothing is built ahead";
  }
}

}  // namespace
}  // namespace tessel::testing
