// The Qt tray where no tray host listens on a session bus: QSystemTrayIcon's own menu shows every label as
// given, with no access key, and the check marks the program set, whatever a click did; a menu open on the
// screen stays open through a change and a click then lands on the new entry; the tooltip shows as given;
// changes from another thread wait for no loop, which draws only the latest of them, and nothing when they end
// where they began; once the event loop has ended nothing is drawn any more.

#include <gmock/gmock.h>

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMouseEvent>
#include <QTextDocument>

#include <chrono>
#include <functional>
#include <future>

#include "platform/qt/tray.h"

#include "config/app_context.h"
#include "platform/qt/qt_app.h"

namespace platform::qt {
namespace {

using ::testing::ElementsAre;

Image blank(std::uint32_t size) {
  return Image{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4, 0x80)};
}

MenuEntry text(std::string id, std::string label, bool enabled = true) {
  return MenuEntry{MenuEntry::Kind::Text, std::move(id), std::move(label), enabled, false, std::nullopt};
}

MenuEntry check(std::string id, std::string label, bool checked) {
  return MenuEntry{MenuEntry::Kind::Check, std::move(id), std::move(label), true, checked, std::nullopt};
}

std::vector<QMenu*> menus() {
  std::vector<QMenu*> found;
  for (auto* widget : QApplication::topLevelWidgets())
    if (auto* menu = qobject_cast<QMenu*>(widget)) found.push_back(menu);
  return found;
}

class LegacyTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<QtApp>(AppHooks{}, config::describe(config::build_context()));
    TrayIconSettings settings;
    settings.id = "tessel";
    settings.image = blank(32);
    settings.tooltip = "Corvane Tessel";
    settings.menu_on_left_click = false;
    settings.on_menu_event = [this](const std::string& id) { chosen.push_back(id); };
    auto created = app->create_tray_icon(std::move(settings));
    ASSERT_TRUE(created.ok()) << created.error();
    tray = *created;
  }
  void TearDown() override {
    tray.reset();
    app->shut_down();
    QCoreApplication::processEvents();
  }

  QMenu& only_menu() {
    auto found = menus();
    EXPECT_EQ(found.size(), 1u);
    return *found.at(0);
  }

  std::unique_ptr<QtApp> app;
  std::shared_ptr<TrayIcon> tray;
  std::vector<std::string> chosen;
};

TEST_F(LegacyTrayTest, LabelsShowAsGivenWithNoAccessKey) {
  Menu menu{{text("0:", "Save & quit"), text("1:", "Host render_01"), text("2:", "&&x"),
             text("3:", "Tab\there", false), MenuEntry{MenuEntry::Kind::Separator, "", "", true, false, {}}}};
  menu.entries[1].image = blank(16);
  ASSERT_TRUE(tray->set_menu(menu).ok());
  std::vector<std::string> labels;
  for (QAction* action : only_menu().actions()) {
    if (action->isSeparator()) continue;
    EXPECT_TRUE(QKeySequence::mnemonic(action->text()).isEmpty()) << action->text().toStdString();
    // Qt draws "&&" as "&" and a tab as the start of a shortcut column.
    labels.push_back(action->text().replace(QLatin1String("&&"), QLatin1String("&")).toStdString());
  }
  EXPECT_THAT(labels, ElementsAre("Save & quit", "Host render_01", "&&x", "Tab here"));
  EXPECT_FALSE(only_menu().actions()[3]->isEnabled());
  EXPECT_FALSE(only_menu().actions()[1]->icon().isNull());
}

TEST_F(LegacyTrayTest, ACheckEntryKeepsTheProgramsMarkWhenClicked) {
  ASSERT_TRUE(
      tray->set_menu(Menu{{check("0:togglePause", "Pause", false), check("1:pair", "Paired", true)}}).ok());
  auto actions = only_menu().actions();
  actions[0]->trigger();
  actions[1]->trigger();
  EXPECT_FALSE(actions[0]->isChecked());
  EXPECT_TRUE(actions[1]->isChecked());
  EXPECT_THAT(chosen, ElementsAre("0:togglePause", "1:pair"));
  // Only a new menu changes a mark; the old menu is gone.
  ASSERT_TRUE(tray->set_menu(Menu{{check("0:togglePause", "Pause", true)}}).ok());
  EXPECT_TRUE(only_menu().actions()[0]->isChecked());
}

TEST_F(LegacyTrayTest, NothingIsDrawnOnceTheEventLoopHasEnded) {
  ASSERT_TRUE(tray->set_menu(Menu{{text("0:quit", "Quit")}}).ok());
  app->gui().close();
  EXPECT_TRUE(tray->set_menu(Menu{{text("0:quit", "Quit now")}}).ok());
  EXPECT_TRUE(tray->set_tooltip("after the end").ok());
  EXPECT_TRUE(tray->set_image(blank(32)).ok());
  EXPECT_EQ(only_menu().actions()[0]->text().toStdString(), "Quit");
}

// Sets `changes` from a thread of their own while the event loop stands still, as the daemon's states come; true
// when they all returned before the loop ran (else the loop runs until they have, so the test can end).
bool set_from_another_thread(const std::function<void()>& changes) {
  auto done = std::async(std::launch::async, changes);
  bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    QCoreApplication::processEvents();
  return returned;
}

TEST_F(LegacyTrayTest, ChangesFromAnotherThreadWaitForNoLoopAndTheLoopDrawsOnlyTheLatest) {
  ASSERT_TRUE(tray->set_menu(Menu{{text("0:openTessel", "Open Tessel"), text("1:quit", "Quit")}}).ok());
  QAction* first = only_menu().actions()[0];
  std::vector<std::string> drawn;
  QObject::connect(first, &QAction::changed, [&] { drawn.push_back(first->text().toStdString()); });

  EXPECT_TRUE(set_from_another_thread([&] {
    for (int i = 1; i <= 3; ++i)
      ASSERT_TRUE(tray->set_menu(Menu{{text("0:", "Session " + std::to_string(i)), text("1:quit", "Quit")}}).ok());
    ASSERT_TRUE(tray->set_tooltip("Corvane Tessel · 3 sessions").ok());
  }));
  EXPECT_EQ(first->text().toStdString(), "Open Tessel");  // nothing drawn until the loop runs
  QCoreApplication::processEvents();
  EXPECT_EQ(first->text().toStdString(), "Session 3");
  for (const auto& text : drawn) EXPECT_EQ(text, "Session 3");
}

TEST_F(LegacyTrayTest, AChangeUndoneBeforeTheLoopDrawsItDrawsNothing) {
  Menu shown{{text("0:openTessel", "Open Tessel"), text("1:quit", "Quit")}};
  ASSERT_TRUE(tray->set_menu(shown).ok());
  QAction* first = only_menu().actions()[0];
  int changes = 0;
  QObject::connect(first, &QAction::changed, [&] { ++changes; });

  EXPECT_TRUE(set_from_another_thread([&] {
    ASSERT_TRUE(tray->set_menu(Menu{{text("0:openTessel", "Open Tessel now"), text("1:quit", "Quit")}}).ok());
    ASSERT_TRUE(tray->set_menu(shown).ok());
  }));
  QCoreApplication::processEvents();
  EXPECT_EQ(first->text().toStdString(), "Open Tessel");
  EXPECT_EQ(changes, 0);
}

void mouse(QMenu& menu, QEvent::Type type, QAction* action) {
  QPointF at = menu.actionGeometry(action).center();
  QMouseEvent event(type, at, menu.mapToGlobal(at), Qt::LeftButton,
                    type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&menu, &event);
}

TEST_F(LegacyTrayTest, AnOpenMenuStaysOpenThroughAChangeAndAClickThenChoosesTheNewEntry) {
  ASSERT_TRUE(tray->set_menu(Menu{{text("0:openTessel", "Open Tessel"), text("1:quit", "Quit")}}).ok());
  QMenu& open = only_menu();
  open.popup(QPoint(40, 40));
  ASSERT_TRUE(open.isVisible());
  mouse(open, QEvent::MouseMove, open.actions()[1]);  // the pointer rests on "Quit"
  ASSERT_TRUE(tray->set_menu(Menu{{text("0:openTessel", "Open Tessel"), check("1:togglePause", "Pause", true),
                                   text("2:quit", "Quit")}})
                  .ok());
  QCoreApplication::processEvents();
  EXPECT_EQ(&only_menu(), &open);
  EXPECT_TRUE(open.isVisible());
  ASSERT_EQ(open.actions().size(), 3);
  EXPECT_TRUE(open.actions()[1]->isChecked());
  mouse(open, QEvent::MouseButtonPress, open.actions()[2]);
  mouse(open, QEvent::MouseButtonRelease, open.actions()[2]);
  EXPECT_THAT(chosen, ElementsAre("2:quit"));
}

struct TooltipCase {
  const char* name;
  std::string tooltip;
};

TEST(LegacyTooltip, ShowsExactlyTheGivenText) {
  const TooltipCase cases[] = {
      {"plain", "Corvane Tessel · 2 sessions"},
      {"ampersand", "Sessions & editors: 2"},
      {"a tag", "<b>bold</b> text"},
      {"an entity", "&amp; &lt;i&gt;"},
      {"a known tag first", "<p>not a paragraph</p>"},
      {"angle brackets", "a < b > c"},
      {"spaces and lines", "two  spaces\nsecond <i>line</i>"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QString shown = plain_tooltip(c.tooltip);
    // As QToolTip reads it: rich text when it looks like it, else plain.
    QTextDocument document;
    if (Qt::mightBeRichText(shown)) {
      document.setHtml(shown);
    } else {
      document.setPlainText(shown);
    }
    EXPECT_EQ(document.toPlainText().replace(QChar::ParagraphSeparator, QLatin1Char('\n')).toStdString(),
              c.tooltip);
  }
}

}  // namespace
}  // namespace platform::qt
