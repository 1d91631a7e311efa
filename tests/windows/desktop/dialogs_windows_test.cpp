// The boxes on Win32, read from the screen as the user sees them: their titles, texts and buttons as
// given; the quit confirmation answered by its buttons, by keys from outside (xdotool) and by the end of
// the program; a box that waits returns when it is closed.

#include <gmock/gmock.h>

#include <windows.h>

#include <commctrl.h>

#include <atomic>
#include <future>

#include "tests/windows/desktop/desktop_fixture.h"

namespace platform::win32 {
namespace {

using tessel::testing::eventually;
using ::testing::Contains;
using ::testing::Field;
using namespace std::chrono_literals;

const std::string kConfirmation =
    "Quit and end 2 sessions?\n\nUnreal stops on this computer, and the editors using it lose their viewport "
    "until they pick another machine.";

// The box of this process titled `title`, once it shows.
HWND wait_for_box(const wchar_t* title) {
  HWND box = nullptr;
  eventually([&] { return (box = windows_test::own_window(nullptr, title)) != nullptr; }, 15s);
  return box;
}

std::vector<std::string> texts_of(HWND box, const char* type) {
  std::vector<std::string> texts;
  for (const auto& child : windows_test::child_texts(box))
    if (child.type == type && !child.text.empty()) texts.push_back(child.text);
  return texts;
}

// The system's MessageBox macro aside, the test keeps its Qt twin's name.
#undef MessageBox
class MessageBox : public DesktopTest {};

TEST_F(MessageBox, ShowsMarkupLiterally) {
  const char* text = "<b>busy</b> &amp; pairing_now<br><i>A & B</i>";
  app->show_error_box("Corvane Tessel", text);  // returns at once
  HWND box = wait_for_box(L"Corvane Tessel");
  ASSERT_NE(box, nullptr);
  EXPECT_THAT(windows_test::child_texts(box), Contains(Field(&windows_test::ChildText::text, text)));
  EXPECT_THAT(texts_of(box, "Button"), Contains("OK"));
  // Where the text is a static control, an "&" in it marks no access key.
  for (const auto& child : windows_test::child_texts(box)) {
    if (child.type == "Static" && !child.text.empty()) {
      EXPECT_TRUE(child.style & SS_NOPREFIX) << child.text;
    }
  }
  EXPECT_TRUE(
      windows_test::save_picture(box, std::filesystem::path(TESSEL_TEST_OUTPUT_DIR) / L"error-box.png"));
  ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  EXPECT_TRUE(eventually([] { return !windows_test::own_window(nullptr, L"Corvane Tessel"); }, 15s));
}

struct Answer {
  const char* name;
  // How the box is answered: by a button from inside, keys from outside, or the end of the program.
  enum class By { AcceptButton, Keys, ShutDown } by;
  const char* keys;
  bool expected;
};
[[maybe_unused]] void PrintTo(const Answer& c, std::ostream* os) {
  *os << c.name;
}

TEST(QuitConfirmation, ShowsItsTextsAndButtonsAndAnswersAsChosen) {
  const Answer cases[] = {
      {"the verb's button", Answer::By::AcceptButton, "", true},
      {"Return from outside: the default refuses", Answer::By::Keys, "Return", false},
      {"the program ends", Answer::By::ShutDown, "", false},
  };
  bool outside = windows_test::can_drive_display();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.by == Answer::By::Keys && !outside) continue;
    Win32App app(AppHooks{}, test_description());
    std::promise<bool> answer;
    std::thread task([&] { answer.set_value(app.ask("Corvane Tessel", kConfirmation, "Quit", "Cancel")); });
    HWND box = wait_for_box(L"Corvane Tessel");
    ASSERT_NE(box, nullptr);
    EXPECT_THAT(windows_test::child_texts(box),
                Contains(Field(&windows_test::ChildText::text, kConfirmation)));
    auto buttons = texts_of(box, "Button");
    EXPECT_THAT(buttons, Contains("Quit"));
    EXPECT_THAT(buttons, Contains("Cancel"));
    if (c.by == Answer::By::AcceptButton) {
      // The one to look at: saved beside the tests.
      EXPECT_TRUE(windows_test::save_picture(
          box, std::filesystem::path(TESSEL_TEST_OUTPUT_DIR) / L"quit-confirmation.png"));
      ::PostMessageW(box, TDM_CLICK_BUTTON, 100, 0);
    } else if (c.by == Answer::By::Keys) {
      windows_test::press_keys(box, c.keys);
    } else {
      app.shut_down();
    }
    auto answered = answer.get_future();
    EXPECT_EQ(answered.wait_for(15s), std::future_status::ready);
    task.join();
    EXPECT_EQ(answered.get(), c.expected);
  }
}

TEST(StartFailureBox, ReturnsWhenItIsClosed) {
  if (!windows_test::can_drive_display()) GTEST_SKIP() << "no X display with xdotool";
  Win32App app(AppHooks{}, test_description());
  const std::string error =
      "couldn't start Tessel's daemon (node): The system cannot find the file specified.";
  std::atomic<bool> returned{false};
  std::thread task([&] {
    app.show_error_box_blocking("Corvane Tessel couldn't start", error);
    returned = true;
  });
  HWND box = wait_for_box(L"Corvane Tessel couldn't start");
  ASSERT_NE(box, nullptr);
  EXPECT_THAT(windows_test::child_texts(box), Contains(Field(&windows_test::ChildText::text, error)));
  EXPECT_FALSE(returned);
  windows_test::press_keys(box, "Return");
  task.join();
  EXPECT_TRUE(returned);
}

TEST_F(MessageBox, BoxesStillOpenCloseWhenTheProgramEnds) {
  app->show_error_box("Corvane Tessel", "Corvane Tessel isn't answering");
  app->show_error_box("Corvane Tessel", "a second box");
  // The second may still be on its way: it closes as it opens.
  ASSERT_TRUE(
      eventually([] { return windows_test::own_window(nullptr, L"Corvane Tessel") != nullptr; }, 15s));
  auto start = std::chrono::steady_clock::now();
  app->shut_down();  // waits for the boxes' threads
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(windows_test::own_window(nullptr, L"Corvane Tessel"), nullptr);
  app->show_error_box("Corvane Tessel", "after the end");  // refused
  EXPECT_EQ(windows_test::own_window(nullptr, L"Corvane Tessel"), nullptr);
}

TEST_F(MessageBox, IsNeverShownOnTheEventLoopsThread) {
  EXPECT_FALSE(app->ask("Corvane Tessel", kConfirmation, "Quit", "Cancel"));
  EXPECT_EQ(windows_test::own_window(nullptr, L"Corvane Tessel"), nullptr);
}

}  // namespace
}  // namespace platform::win32
