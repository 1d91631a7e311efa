// The tray on Win32: the popup menu shows every label as given, with no access key, the marks and states
// the program set, and a choice means the entry it was shown as; the tooltip and balloon texts are cut
// where the system's fields end, never inside a character; a click on wine's notification area from
// outside (xdotool) reaches the handlers; a re-created taskbar gets the icon back; once the event loop
// has ended nothing is drawn any more.

#include <gmock/gmock.h>

#include <windows.h>

#include <shellapi.h>

#include "platform/win32/tray.h"
#include "tests/windows/desktop/desktop_fixture.h"

namespace platform::win32 {
namespace {

using tessel::testing::eventually;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

MenuEntry text(std::string id, std::string label, bool enabled = true) {
  return MenuEntry{MenuEntry::Kind::Text, std::move(id), std::move(label), enabled, false, std::nullopt};
}

MenuEntry check(std::string id, std::string label, bool checked) {
  return MenuEntry{MenuEntry::Kind::Check, std::move(id), std::move(label), true, checked, std::nullopt};
}

MenuEntry separator() {
  return MenuEntry{MenuEntry::Kind::Separator, "", "", true, false, std::nullopt};
}

struct ShownEntry {
  std::string label;  // as drawn: "&&" is one "&"
  bool separator = false, checked = false, disabled = false, image = false, access_key = false;
};

// The entries of a menu as the system holds them, read back with GetMenuItemInfoW.
std::vector<ShownEntry> read_menu(HMENU menu) {
  std::vector<ShownEntry> entries;
  for (int i = 0, n = ::GetMenuItemCount(menu); i < n; ++i) {
    wchar_t buffer[256] = {};
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    item.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING | MIIM_BITMAP;
    item.dwTypeData = buffer;
    item.cch = 256;
    EXPECT_TRUE(::GetMenuItemInfoW(menu, i, TRUE, &item));
    ShownEntry shown;
    shown.separator = item.fType & MFT_SEPARATOR;
    shown.checked = item.fState & MFS_CHECKED;
    shown.disabled = item.fState & MFS_DISABLED;
    shown.image = item.hbmpItem != nullptr;
    std::wstring drawn;
    for (std::size_t c = 0; buffer[c]; ++c) {
      if (buffer[c] != L'&') {
        drawn += buffer[c];
      } else if (buffer[c + 1] == L'&') {
        drawn += L'&';
        ++c;
      } else {
        shown.access_key = true;  // a single "&" is not drawn: it underlines the next letter
      }
    }
    shown.label = windows::narrow(drawn);
    entries.push_back(shown);
  }
  return entries;
}

std::vector<std::string> labels(const std::vector<ShownEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries)
    if (!entry.separator) out.push_back(entry.label);
  return out;
}

TEST(TrayMenu, LabelsShowAsGivenWithNoAccessKey) {
  Menu menu{{text("0:", "Save & quit"), text("1:", "Host render_01"), text("2:", "&&x"),
             text("3:", "Tab\there", false), separator(), text("5:", "Ünïcode · ✓ 🎬")}};
  menu.entries[1].image = square(16, {0x33, 0xCC, 0x66, 255});
  PopupMenu popup(menu);
  ASSERT_TRUE(popup);
  auto shown = read_menu(popup.handle());
  ASSERT_EQ(shown.size(), 6u);
  EXPECT_THAT(labels(shown),
              ElementsAre("Save & quit", "Host render_01", "&&x", "Tab here", "Ünïcode · ✓ 🎬"));
  for (const auto& entry : shown) EXPECT_FALSE(entry.access_key) << entry.label;
  EXPECT_TRUE(shown[3].disabled);
  EXPECT_FALSE(shown[0].disabled);
  EXPECT_TRUE(shown[4].separator);
  EXPECT_TRUE(shown[1].image);
  EXPECT_FALSE(shown[0].image);
}

TEST(TrayMenu, ACheckEntryKeepsTheProgramsMarkWhenClicked) {
  Menu menu{{check("0:togglePause", "Pause", false), check("1:pair", "Paired", true), separator(),
             text("3:updateHost", "Update", false), text("4:quit", "Quit")}};
  PopupMenu popup(menu);
  auto shown = read_menu(popup.handle());
  EXPECT_FALSE(shown[0].checked);
  EXPECT_TRUE(shown[1].checked);
  // A command means the entry it was shown as; separators and disabled entries mean nothing.
  EXPECT_EQ(popup.chosen(1), "0:togglePause");
  EXPECT_EQ(popup.chosen(2), "1:pair");
  EXPECT_EQ(popup.chosen(3), std::nullopt);
  EXPECT_EQ(popup.chosen(4), std::nullopt);
  EXPECT_EQ(popup.chosen(5), "4:quit");
  EXPECT_EQ(popup.chosen(0), std::nullopt);  // the menu was closed without a choice
  EXPECT_EQ(popup.chosen(6), std::nullopt);
  // Choosing changes no mark: only a new menu does.
  EXPECT_TRUE(read_menu(popup.handle())[1].checked);
}

struct CutCase {
  const char* name;
  std::wstring text;
  std::size_t limit;
  std::wstring expected;
};
[[maybe_unused]] void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

TEST(TrayTooltip, ACutNeverSplitsASurrogatePair) {
  const std::wstring film = L"\U0001F3AC";  // two UTF-16 units
  const CutCase cases[] = {
      {"short", L"Corvane Tessel · 2 sessions", kTooltipLimit, L"Corvane Tessel · 2 sessions"},
      {"exactly the limit", std::wstring(127, L'a'), kTooltipLimit, std::wstring(127, L'a')},
      {"over the limit", std::wstring(200, L'a'), kTooltipLimit, std::wstring(127, L'a')},
      {"a pair across the limit", std::wstring(126, L'a') + film, kTooltipLimit, std::wstring(126, L'a')},
      {"a pair ending at the limit", std::wstring(125, L'a') + film + L"b", kTooltipLimit,
       std::wstring(125, L'a') + film},
      {"pairs only", film + film + film, 5, film + film},
      {"empty", L"", kTooltipLimit, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_utf16(c.text, c.limit), c.expected);
  }
}

class TrayIconTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    TrayIconSettings settings;
    settings.id = "tessel";
    settings.image = square(32, {0xFF, 0x00, 0xFF, 255});
    settings.tooltip = "Corvane Tessel";
    settings.menu_on_left_click = false;
    settings.on_menu_event = [this](const std::string& id) { chosen.add(id); };
    settings.on_menu_opening = [this] { openings.add("opening"); };
    settings.on_icon_event = [this](const TrayIconEvent& event) {
      if (event.kind == TrayIconEvent::Kind::Click)
        clicks.add(std::string(event.button == MouseButton::Left ? "left " : "right ") +
                   (event.state == ButtonState::Up ? "up" : "down"));
    };
    auto created = app->create_tray_icon(std::move(settings));
    ASSERT_TRUE(created.ok()) << created.error();
    tray = *created;
  }
  void TearDown() override {
    tray.reset();
    DesktopTest::TearDown();
  }

  HWND tray_window() { return windows_test::own_window(L"TesselTrayOwner", nullptr, false); }

  std::shared_ptr<TrayIcon> tray;
  Heard<std::string> chosen;
  Heard<std::string> clicks;
  Heard<std::string> openings;
};

TEST_F(TrayIconTest, AClickFromOutsideReachesTheHandlersAndTheMenuShowsTheDaemonsEntries) {
  if (!windows_test::can_drive_display()) GTEST_SKIP() << "no X display with xdotool";
  ASSERT_TRUE(tray->set_tooltip("Corvane Tessel · 1 session").ok());
  ASSERT_TRUE(
      tray->set_menu(Menu{{text("0:openTessel", "Open Tessel & more"), check("1:togglePause", "Pause", true),
                           text("2:updateHost", "Update", false), separator(), text("4:quit", "Quit")}})
          .ok());
  std::vector<ShownEntry> shown;
  drive([&] {
    std::optional<windows_test::XRect> area;
    ASSERT_TRUE(
        eventually([&] { return (area = windows_test::x_window("^Wine System Tray$")).has_value(); }, 10s));
    // The first icon sits at the tray's left edge.
    std::string at = std::to_string(area->x + 10) + " " + std::to_string(area->y + area->height / 2);
    windows_test::unix_shell("xdotool mousemove " + at + " click 1");
    ASSERT_TRUE(eventually([&] { return clicks.has("left up"); }, 10s));
    EXPECT_EQ(::FindWindowW(L"#32768", nullptr), nullptr) << "no menu on a left click";

    windows_test::unix_shell("xdotool mousemove " + at + " click 3");
    HWND popup = nullptr;
    ASSERT_TRUE(
        eventually([&] { return (popup = windows_test::own_window(L"#32768", nullptr)) != nullptr; }, 10s));
    auto menu = reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0));
    shown = read_menu(menu);
    EXPECT_TRUE(
        windows_test::save_picture(popup, std::filesystem::path(TESSEL_TEST_OUTPUT_DIR) / L"tray-menu.png"));
    RECT quit{};
    ASSERT_TRUE(::GetMenuItemRect(nullptr, menu, 4, &quit));
    windows_test::unix_shell("xdotool mousemove " + std::to_string((quit.left + quit.right) / 2) + " " +
                             std::to_string((quit.top + quit.bottom) / 2) + " click 1");
    ASSERT_TRUE(eventually([&] { return chosen.has("4:quit"); }, 10s));
  });
  EXPECT_THAT(clicks.values(), ElementsAre("left down", "left up", "right down", "right up"));
  EXPECT_THAT(chosen.values(), ElementsAre("4:quit"));
  EXPECT_THAT(openings.values(), ElementsAre("opening")) << "told once, before the menu showed";
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_THAT(labels(shown), ElementsAre("Open Tessel & more", "Pause", "Update", "Quit"));
  EXPECT_TRUE(shown[1].checked);
  EXPECT_TRUE(shown[2].disabled);
  EXPECT_TRUE(shown[3].separator);
}

TEST_F(TrayIconTest, ARecreatedTaskbarGetsTheIconBack) {
  HWND window = tray_window();
  ASSERT_NE(window, nullptr);
  auto modify = [&] {
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof icon;
    icon.hWnd = window;
    icon.uID = 1;
    icon.uFlags = NIF_TIP;
    wcscpy(icon.szTip, L"Corvane Tessel");
    return ::Shell_NotifyIconW(NIM_MODIFY, &icon) != FALSE;
  };
  ASSERT_TRUE(modify());
  drive([&] {
    // What a taskbar that ends takes with it; the new one announces itself to every top-level window.
    NOTIFYICONDATAW gone{};
    gone.cbSize = sizeof gone;
    gone.hWnd = window;
    gone.uID = 1;
    ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &gone));
    ASSERT_FALSE(modify());
    ::SendMessageW(window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  });
  EXPECT_TRUE(modify());
}

// A menu is a picture of the menu when it opened: the program's draws go on meanwhile (they don't wait for
// the menu to close), show the next time it opens, and a click means the entry that was shown.
TEST_F(TrayIconTest, AnOpenMenuKeepsWhatItShowedThroughAChangeAndAClickChoosesTheEntryShown) {
  if (!windows_test::can_drive_display()) GTEST_SKIP() << "no X display with xdotool";
  ASSERT_TRUE(tray->set_menu(Menu{{text("0:openTessel", "Open Tessel"), text("1:quit", "Quit")}}).ok());
  HWND window = tray_window();
  std::vector<std::string> first, second;
  auto open = [&] {
    ::PostMessageW(window, WM_APP + 1, MAKEWPARAM(100, 100), MAKELPARAM(WM_CONTEXTMENU, 1));
    HWND popup = nullptr;
    eventually([&] { return (popup = windows_test::own_window(L"#32768", nullptr)) != nullptr; }, 10s);
    return popup;
  };
  drive([&] {
    HWND popup = open();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(tray->set_menu(Menu{{text("0:openTessel", "Open Tessel"),
                                     check("1:togglePause", "Pause", true), text("2:quit", "Quit")}})
                    .ok());
    auto menu = reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0));
    first = labels(read_menu(menu));
    RECT quit{};
    ASSERT_TRUE(::GetMenuItemRect(nullptr, menu, 1, &quit));
    windows_test::unix_shell("xdotool mousemove " + std::to_string((quit.left + quit.right) / 2) + " " +
                             std::to_string((quit.top + quit.bottom) / 2) + " click 1");
    ASSERT_TRUE(eventually([&] { return chosen.has("1:quit"); }, 10s));
    popup = open();
    ASSERT_NE(popup, nullptr);
    second = labels(read_menu(reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0))));
    app->loop().run([] { ::EndMenu(); });
  });
  EXPECT_THAT(first, ElementsAre("Open Tessel", "Quit"));
  EXPECT_THAT(second, ElementsAre("Open Tessel", "Pause", "Quit"));
  EXPECT_THAT(chosen.values(), ElementsAre("1:quit"));
}

// The program drops its icon while the icon's menu is open (the menu's loop runs the event loop's jobs): the
// menu stays until it closes, and the icon goes then.
TEST_F(TrayIconTest, AnIconDroppedWhileItsMenuIsOpenGoesWhenTheMenuCloses) {
  ASSERT_TRUE(tray->set_menu(Menu{{text("0:quit", "Quit")}}).ok());
  HWND window = tray_window();
  ASSERT_NE(window, nullptr);
  bool open_after_drop = false;
  drive([&] {
    // What the notification area sends on a right click (version 4): the event, and the anchor.
    ::PostMessageW(window, WM_APP + 1, MAKEWPARAM(100, 100), MAKELPARAM(WM_CONTEXTMENU, 1));
    HWND popup = nullptr;
    ASSERT_TRUE(
        eventually([&] { return (popup = windows_test::own_window(L"#32768", nullptr)) != nullptr; }, 10s));
    tray.reset();            // queues the icon's removal
    app->loop().run([] {});  // and waits until the loop has run it, inside the menu's loop
    open_after_drop = ::IsWindowVisible(popup) && ::IsWindow(window);
    app->loop().run([] { ::EndMenu(); });
    ASSERT_TRUE(eventually([&] { return !::IsWindow(window); }, 10s));
  });
  EXPECT_TRUE(open_after_drop);
  EXPECT_TRUE(chosen.values().empty());
}

TEST_F(TrayIconTest, ANotificationIsABalloonFromTheTrayIcon) {
  EXPECT_TRUE(app->notify("Corvane Tessel 0.2.0 is ready",
                          "Restart from the tray when no one is streaming, or it installs when you quit.")
                  .ok());
  // Longer than the balloon's fields: cut, and still shown.
  EXPECT_TRUE(app->notify(std::string(100, 'T'), std::string(400, 'b')).ok());
  tray.reset();
  auto none = app->notify("Corvane Tessel 0.2.0 is ready", "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no tray icon to show the notification from");
}

TEST_F(TrayIconTest, NothingIsDrawnOnceTheEventLoopHasEnded) {
  ASSERT_TRUE(tray->set_menu(Menu{{text("0:quit", "Quit")}}).ok());
  app->loop().close();
  EXPECT_TRUE(tray->set_menu(Menu{{text("0:quit", "Quit now")}}).ok());
  EXPECT_TRUE(tray->set_tooltip("after the end").ok());
  EXPECT_TRUE(tray->set_image(square(32, {0, 0, 0, 255})).ok());
  auto notified = app->notify("after the end", "");
  ASSERT_FALSE(notified.ok());
  EXPECT_EQ(notified.error(), "runtime error: the event loop has ended");
}

TEST_F(TrayIconTest, AnImageThatIsNotWholeIsRefused) {
  auto set = tray->set_image(Image{32, 32, std::vector<std::uint8_t>(10)});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "invalid image: 32 x 32 pixels need 4096 bytes of RGBA, got 10");
}

}  // namespace
}  // namespace platform::win32
