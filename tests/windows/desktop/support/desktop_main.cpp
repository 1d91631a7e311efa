// The desktop tests' entry. Started again with the web-view process's flag (as the program file is), it
// runs as that process instead: with the system's web view, or, when the test asks for it through
// TESSEL_TEST_WEB_VIEW=stand-in, with a stand-in that holds only its address, so the windows around it can
// be looked at. Started with --hold-a-window, it is a program that builds its main window and then stops
// answering anything, for a test to end it from outside.

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/webview/windows/process/web_view_process_main_windows.h"
#include "platform/win32/win32_app.h"
#include "tests/windows/desktop/support/stand_in_web_view.h"

int main(int argc, char** argv) {
  const char* asked = std::getenv("TESSEL_TEST_WEB_VIEW");
  auto make_view = asked && std::strcmp(asked, "stand-in") == 0 ? platform::webview::make_stand_in_web_view
                                                                : platform::webview::make_system_web_view;
  auto describe = [] {
    platform::AppDescription description;
    description.name = "Corvane Tessel";
    description.identifier = "app.corvane.tessel.test";
    return description;
  };
  if (auto code = platform::webview::run_web_view_process_with(argc, argv, describe, make_view)) return *code;
  if (argc >= 2 && std::strcmp(argv[1], "--hold-a-window") == 0) {
    platform::win32::Win32App app({}, describe(), {argv[0]});
    platform::WindowSettings settings;
    settings.label = "main";
    settings.url = "http://127.0.0.1:9/";
    settings.title = "Corvane Tessel held";
    settings.width = 320;
    settings.height = 240;
    settings.decorations = false;
    if (!app.build_window(settings)) return 1;
    ::Sleep(INFINITE);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
