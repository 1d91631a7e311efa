// Manual check of the Qt platform under Xvfb: tray, menu, window, dialogs from a task, exit codes,
// single instance. Not part of the build; compile against a configured build directory:
//
//   g++ -std=c++20 -I. tests/manual/qt_demo.cpp build/libtessel_qt.a build/libtessel_core.a \
//     build/libtessel_platform.a $(pkg-config --cflags --libs Qt6WebEngineWidgets Qt6DBus libcurl \
//     libsodium libbrotlidec libidn2) -fPIC -o build/qt_demo
//   QTWEBENGINE_DISABLE_SANDBOX=1 QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu xvfb-run -a build/qt_demo
//
// With "--second" it only launches and expects to be handed over to a running demo.

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QWebEngineView>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "config/app_context.h"
#include "platform/qt/qt_app.h"

using namespace platform;

namespace {

void say(const std::string& line) {
  std::cout << "demo: " << line << std::endl;
}

std::string pss() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0) return line;
  return "?";
}

int children() {
  int n = 0;
  std::string self = std::to_string(getpid());
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string pid, comm, state, ppid;
      if (stat >> pid >> comm >> state >> ppid && ppid == self) ++n;
    }
    closedir(d);
  }
  return n;
}

Image square(Rgba c, std::uint32_t size) {
  Image image{size, size, {}};
  for (std::uint32_t i = 0; i < size * size; ++i) image.rgba.insert(image.rgba.end(), {c.r, c.g, c.b, c.a});
  return image;
}

// Clicks the button labelled `label` of the first open message box, from the event loop.
void click_when_open(const QString& label) {
  QMetaObject::invokeMethod(
      qApp,
      [label] {
        QTimer::singleShot(300, [label] {
          for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
              for (QAbstractButton* b : box->buttons())
                if (b->text() == label) {
                  b->click();
                  return;
                }
          click_when_open(label);
        });
      },
      Qt::QueuedConnection);
}

QString page_title() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* view = qobject_cast<QWebEngineView*>(w)) return view->title();
  return {};
}

void run_checks(App& app) {
  auto at_gui = [](std::function<void()> f) {
    QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection);
  };
  std::this_thread::sleep_for(std::chrono::seconds(1));
  say("tray only: " + pss() + ", child processes " + std::to_string(children()));

  WindowSettings s;
  s.label = "main";
  s.url = "tessel://localhost/anything";
  s.title = "Corvane Tessel";
  s.width = 640;
  s.height = 400;
  s.min_width = 320;
  s.min_height = 200;
  s.decorations = false;
  s.theme = Theme::Dark;
  s.init_script =
      "document.addEventListener('DOMContentLoaded', () => { document.title += ' init=' + "
      "(matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'); });";
  s.on_navigation = [](const std::string& url) {
    say("navigation to " + url);
    return url.rfind("https://blocked.example", 0) != 0;
  };
  s.on_new_window = [](const std::string& url) { say("new window asked for " + url); };
  auto window = app.build_window(s);
  say(std::string("build_window from a task: ") + (window ? "ok" : window.error()));
  auto again = app.build_window(s);
  say("second build with the same label: " + (again ? std::string("ok?!") : again.error()));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  say("with a window: " + pss() + ", child processes " + std::to_string(children()));
  at_gui([] { say("title after load: " + page_title().toStdString()); });

  auto w = *window;
  say("url: " + w->url().value());
  auto monitor = w->current_monitor();
  if (monitor && *monitor)
    say("monitor " + (*monitor)->name + " " + std::to_string((*monitor)->work_width) + "x" +
        std::to_string((*monitor)->work_height) + " @" + std::to_string((*monitor)->scale_factor));
  at_gui([] { QGuiApplication::primaryScreen()->grabWindow(0).save("/tmp/qt_demo_shot.png"); });

  std::string page =
      "data:text/html,<body style='color:white;font:40px sans-serif'>Hello from the demo "
      "<a id=a href='https://blocked.example/'>out</a><script>setTimeout(()=>{document.getElementById('a')."
      "click(); window.open('https://elsewhere.example/x');}, 500)</script></body>";
  say(std::string("load_url: ") + (w->load_url(page) ? "ok" : "failed"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  at_gui([] { QGuiApplication::primaryScreen()->grabWindow(0).save("/tmp/qt_demo_shot2.png"); });
  say("url after load: " + w->url().value().substr(0, 40));

  for (auto [width, height] : {std::pair{800.0, 500.0}, std::pair{-1.0, 5.0}}) {
    auto r = w->set_inner_size(width, height);
    say("set_inner_size " + std::to_string(width) + ": " + (r ? "ok" : r.error()));
  }
  say(std::string("set_resizable(false): ") + (w->set_resizable(false) ? "ok" : "failed"));
  say(std::string("center: ") + (w->center() ? "ok" : "failed"));
  say("is_maximized: " + std::to_string(w->is_maximized().value()));
  say(std::string("start_dragging: ") + (w->start_dragging() ? "ok" : w->start_dragging().error()));

  click_when_open("Sure");
  bool yes = app.ask("Demo", "Accept?", "Sure", "Nope");
  say(std::string("ask answered ") + (yes ? "accept" : "refuse"));
  click_when_open("Nope");
  say(std::string("ask answered ") + (app.ask("Demo", "Accept?", "Sure", "Nope") ? "accept" : "refuse"));
  click_when_open("OK");
  app.show_error_box_blocking("Demo", "blocking box");
  say("blocking error box closed");
  app.show_error_box("Demo", "non-blocking box");
  say("non-blocking error box returned");
  auto n = app.notify("Demo", "hello");
  say("notify: " + (n ? std::string("ok") : n.error()));
  auto o = app.open_url("not a url at all::");
  say("open_url: " + (o ? std::string("ok") : o.error()));
  say("autostart enabled: " + std::to_string(app.autostart_enabled().value()));

  say(std::string("close: ") + (w->close() ? "ok" : "failed"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  say(std::string("get_window after close: ") + (app.get_window("main") ? "still there" : "none"));
  auto gone = w->show();
  say("show on a closed window: " + (gone ? std::string("ok?!") : gone.error()));
  say("after close: " + pss() + ", child processes " + std::to_string(children()));
  if (getenv("DEMO_WAIT")) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(getenv("DEMO_WAIT"))));
  app.exit(3);
  auto late = app.primary_monitor();
  say("call after exit: " + (late ? std::string("ok") : late.error()));
}

}  // namespace

int main(int argc, char** argv) {
  auto context = config::build_context();
  AppHooks hooks;
  hooks.fatal = [](const std::string& d) { say("fatal: " + d); };
  hooks.on_second_instance = [](App&, const std::vector<std::string>& args, const std::string& cwd) {
    std::string line = "second instance in " + cwd + ":";
    for (auto& a : args) line += " [" + a + "]";
    say(line);
  };
  hooks.on_window_destroyed = [](App&) { say("window destroyed"); };
  hooks.on_run_event = [](App&, ExitRequest& r) {
    say("exit request " + (r.code ? std::to_string(*r.code) : std::string("without code")));
    if (!r.code) r.prevent_exit();
  };
  hooks.setup = [](App& app) -> Status {
    say("setup on " + app.framework_name() + " " + app.framework_version() + ": " + pss() +
        ", child processes " + std::to_string(children()));
    say("resource_dir " + app.resource_dir()->string() + ", app_data_dir " + app.app_data_dir()->string());
    if (getenv("DEMO_FAIL_SETUP")) return err("demo failure");
    TrayIconSettings t;
    t.id = "tessel";
    t.image = square({0, 0, 0, 255}, 32);
    t.tooltip = "Corvane Tessel";
    t.menu_on_left_click = false;
    t.on_menu_event = [](const std::string& id) { say("menu " + id); };
    t.on_icon_event = [](const TrayIconEvent& e) { say("icon event " + std::to_string(int(e.kind))); };
    auto tray = app.create_tray_icon(t);
    if (!tray) return std::move(tray).take_error();
    Menu menu;
    menu.entries.push_back({MenuEntry::Kind::Text, "0:", "Corvane Tessel not answering", false, false,
                            square({153, 153, 153, 255}, 16)});
    menu.entries.push_back(
        {MenuEntry::Kind::Check, "1:toggleStartWithWindows", "Start & go", true, true, {}});
    menu.entries.push_back({MenuEntry::Kind::Separator, "", "", true, false, {}});
    menu.entries.push_back({MenuEntry::Kind::Text, "3:quit", "Quit", true, false, {}});
    if (auto ok = (*tray)->set_menu(menu); !ok) return ok;
    Image bad{4, 4, {1, 2, 3}};
    say("bad image: " + (*tray)->set_image(bad).error());
    app.manage(std::make_shared<std::shared_ptr<TrayIcon>>(*tray));
    if (!getenv("DEMO_IDLE")) app.runtime().spawn("checks", [&app] { run_checks(app); });
    return {};
  };
  int code = platform::qt::run_application(argc, argv, std::move(hooks), std::move(context));
  say("run_application returned " + std::to_string(code));
  return code;
}
