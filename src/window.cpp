#include "src/window.h"

#include <cmath>

#include "platform/formats/url.h"
#include "src/bridge.h"
#include "src/daemon.h"
#include "src/log.h"
#include "src/shell.h"

namespace tessel {

namespace window {

namespace {

// The smaller of two numbers, where a number that is not a number loses.
double smaller(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

platform::Error invalid_url(const std::string& parse_error) { return platform::err("invalid url: " + parse_error); }

platform::WindowSettings settings_for(platform::App& app, MainWindow& main, const std::string& url,
                                      const WindowSpec& fitted) {
  platform::WindowSettings s;
  s.label = kLabel;
  s.url = url;
  s.title = "Corvane Tessel";
  s.width = fitted.width;
  s.height = fitted.height;
  s.min_width = fitted.min_width;
  s.min_height = fitted.min_height;
  s.resizable = fitted.resizable;
  s.maximizable = fitted.resizable;
  s.decorations = false;
  s.background = platform::Rgba{0, 0, 0, 255};
  s.theme = platform::Theme::Dark;
  s.center = true;
  s.init_script = bridge::init_script();
  s.webview_background = platform::Rgba{0, 0, 0, 255};
  auto stored = main.url;
  s.on_navigation = [&app, stored](const std::string& target) { return on_navigation(app, *stored, target); };
  s.on_new_window = [&app, stored](const platform::NewWindowRequest& request) {
    on_new_window(app, *stored, request);
  };
  return s;
}

}  // namespace

platform::Status open(MainWindow& main, platform::App& app, const std::string& url, const WindowSpec& spec) {
  if (auto existing = app.get_window(kLabel)) {
    auto refreshed = [&]() -> platform::Status {
      if (auto s = navigate(main, app, url); !s) return s;
      if (auto s = apply_layout(main, app, spec); !s) return s;
      if (auto s = existing->unminimize(); !s) return s;
      if (auto s = existing->show(); !s) return s;
      return existing->set_focus();
    }();
    // Lost on the way (its web view's process stopped answering and was ended): a new window is built. One
    // the user closed meanwhile stays closed.
    if (refreshed || !existing->lost()) return refreshed;
  }
  main.url->set(url);
  main.layout.set(spec.layout);
  auto fitted = fit_to_monitor(app, nullptr, spec);
  auto parsed = platform::url::parse(url);
  if (!parsed) return invalid_url(parsed.error());
  auto built = app.build_window(settings_for(app, main, url, fitted));
  if (!built) return std::move(built).take_error();
  return {};
}

void expect(platform::App& app, platform::Duration within) {
  if (app.get_window(kLabel)) return;
  app.prepare_window(platform::Theme::Dark, within);  // the theme the window is built with
}

platform::Status navigate(MainWindow& main, platform::App& app, const std::string& url) {
  bool same = main.url->with([&](std::string& stored) {
    if (stored == url) return true;
    stored = url;  // stored before loading, so the navigation handler already compares against it
    return false;
  });
  if (same) return {};
  auto existing = app.get_window(kLabel);
  if (!existing) return {};
  auto parsed = platform::url::parse(url);
  if (!parsed) return invalid_url(parsed.error());
  auto loaded = existing->load_url(parsed->href());
  // Lost meanwhile: the address stays stored for the next window.
  if (!loaded && existing->lost()) return {};
  return loaded;
}

platform::Status apply_layout(MainWindow& main, platform::App& app, const WindowSpec& spec) {
  auto existing = app.get_window(kLabel);
  if (!existing) return {};
  bool unchanged = main.layout.with([&](std::optional<WindowLayout>& stored) {
    if (stored == spec.layout) return true;
    stored = spec.layout;  // counts as applied from here on, also when a step below fails
    return false;
  });
  if (unchanged) return {};
  auto applied = [&]() -> platform::Status {
    auto fitted = fit_to_monitor(app, existing.get(), spec);
    auto maximized = existing->is_maximized();
    if (!maximized) return std::move(maximized).take_error();
    if (*maximized) {
      if (auto s = existing->unmaximize(); !s) return s;
    }
    if (auto s = existing->set_resizable(true); !s) return s;
    if (auto s = existing->set_min_inner_size(fitted.min_width, fitted.min_height); !s) return s;
    if (auto s = existing->set_inner_size(fitted.width, fitted.height); !s) return s;
    if (auto s = existing->set_resizable(spec.resizable); !s) return s;
    if (auto s = existing->set_maximizable(spec.resizable); !s) return s;
    return existing->center();
  }();
  // Lost meanwhile: nothing is left to resize, and its end is reported once, as the window's.
  if (!applied && existing->lost()) return {};
  return applied;
}

WindowSpec fit_to_monitor(platform::App& app, platform::Window* window, const WindowSpec& spec) {
  // A monitor whose scale factor is no positive number has no logical work area to fit to.
  auto usable = [](const platform::Result<std::optional<platform::Monitor>>& m) {
    return m.ok() && *m && (*m)->scale_factor > 0 && std::isfinite((*m)->scale_factor);
  };
  std::optional<platform::Monitor> monitor;
  if (window) {
    if (auto current = window->current_monitor(); usable(current)) monitor = *current;
  }
  if (!monitor) {
    if (auto primary = app.primary_monitor(); usable(primary)) monitor = *primary;
  }
  if (!monitor) return spec;
  double lw = static_cast<double>(monitor->work_width) / monitor->scale_factor;
  double lh = static_cast<double>(monitor->work_height) / monitor->scale_factor;
  WindowSpec fitted = spec;
  fitted.width = smaller(spec.width, lw);
  fitted.height = smaller(spec.height, lh);
  fitted.min_width = smaller(spec.min_width, lw);
  fitted.min_height = smaller(spec.min_height, lh);
  return fitted;
}

namespace {

std::optional<platform::url::Origin> origin_of(const Locked<std::string>& stored_url) {
  return stored_url.with([](const std::string& stored) -> std::optional<platform::url::Origin> {
    auto parsed = platform::url::parse(stored);
    if (!parsed) return std::nullopt;
    return parsed->origin();
  });
}

}  // namespace

bool on_navigation(platform::App& app, const Locked<std::string>& stored_url, const std::string& target) {
  auto stored_origin = origin_of(stored_url);
  if (stored_origin) {
    auto parsed = platform::url::parse(target);
    if (parsed && parsed->origin() == *stored_origin) return true;
  }
  open_in_browser_later(app, target);
  return false;
}

void on_new_window(platform::App& app, const Locked<std::string>& stored_url,
                   const platform::NewWindowRequest& request) {
  // Only the user, on the daemon's own page, hands a window to the browser: script without a click, or a
  // frame of another origin, opens nothing. An address that is no web page opens nothing either way.
  if (!request.user_gesture) return;
  auto target = platform::url::parse(request.url);
  if (target && is_web_page(target->scheme())) {
    auto opener = platform::url::parse(request.opener);
    auto stored_origin = origin_of(stored_url);
    if (!opener || !stored_origin || opener->origin() != *stored_origin) return;
  }
  open_in_browser_later(app, request.url);
}

void open_in_browser_later(platform::App& app, const std::string& target) {
  // The opener is waited for; the web view's answer is not.
  app.runtime().spawn("browser link", [&app, target] { open_in_browser(app, target); });
}

void open_in_browser(platform::App& app, const std::string& target) {
  auto log_file = daemon_home() / "daemon.log";
  if (auto s = open_external(app, target); !s) {
    append_log_line(log_file, "app", s.error());
  } else {
    append_log_line(log_file, "app", "opened " + target + " in the browser");
  }
}

platform::Status open_external(platform::App& app, const std::string& target) {
  auto parsed = platform::url::parse(target);
  if (!parsed || !is_web_page(parsed->scheme())) return platform::err("not opening " + target + ": not a web page");
  if (auto s = app.open_url(target); !s) return platform::err("couldn't open " + target + ": " + s.error());
  return {};
}

bool is_web_page(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace window

}  // namespace tessel
