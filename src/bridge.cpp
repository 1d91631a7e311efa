#include "src/bridge.h"

namespace tessel::bridge {

const std::string& init_script() {
  // A function-local static, built on the first call, so every caller gets the same string; each
  // method returns invoke's result, and missing args are sent as an empty object.
  static const std::string script = R"JS(
(function () {
  if (window.location.hostname !== "127.0.0.1") {
    return;
  }
  function invoke(command, args) {
    return window.__CORVANE_INTERNALS__.invoke(command, args || {});
  }
  window.corvaneDesktop = {
    startWithWindows: {
      get: function () { return invoke("get_start_with_windows"); },
      set: function (enabled) { return invoke("set_start_with_windows", { enabled: enabled }); },
    },
    window: {
      minimize: function () { return invoke("window_minimize"); },
      toggleMaximize: function () { return invoke("window_toggle_maximize"); },
      close: function () { return invoke("window_close"); },
    },
    updates: {
      status: function () { return invoke("update_status"); },
      check: function () { return invoke("check_for_updates"); },
      restart: function () { return invoke("restart_to_update"); },
    },
  };
})();
)JS";
  return script;
}

}  // namespace tessel::bridge
