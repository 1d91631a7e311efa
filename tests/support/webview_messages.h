/*
 * Builds one sample of each wire message. main_window fills every setting a window can carry; op
 * makes a WindowOp that sets only the fields its kind uses; every_message lists the fixed messages
 * first and then one operation per Op value. Each sample is paired with a name, so a failing case
 * or a seed can be told apart from the others.
 */
#pragma once
// One message of every kind on the wire to and from the web-view process, with values that test the
// encoding (the largest id, fractions, texts beyond ASCII). Shared by the wire's tests and the fuzz seeds.

#include <limits>
#include <string>
#include <vector>

#include "platform/webview/protocol.h"

namespace platform::webview::protocol::samples {

inline WindowSetup main_window() {
  WindowSetup w;
  w.label = "main";
  w.url = "http://127.0.0.1:41000/";
  w.title = "Corvane Tessel";
  w.width = 910.6666666666666;  // a fitted size that is no whole number
  w.height = 485.3333333333333;
  w.min_width = 960;
  w.min_height = 600;
  w.resizable = false;
  w.maximizable = false;
  w.decorations = false;
  w.background = Rgba{0, 0, 0, 255};
  w.theme = Theme::Dark;
  w.center = true;
  // The script holds newlines, double quotes and a literal backslash-u sequence, so its text has
  // to survive both quoting and escaping unchanged.
  w.init_script = "\n(function () {\n  window.x = \"\\u00e9\";\n})();\n";
  w.webview_background = Rgba{1, 2, 3, 4};
  w.asks_navigation = true;
  w.reports_new_windows = true;
  return w;
}

// Every sample shares the id 7 and the label "main", so only the kind and its own fields differ
// between the operations.
inline WindowOp op(Op kind) {
  WindowOp m;
  m.id = 7;
  m.label = "main";
  m.op = kind;
  // The query holds a percent escape, which has to cross the wire as it stands.
  if (kind == Op::LoadUrl) m.url = "http://127.0.0.1:41000/pairing?x=%20y";
  if (kind == Op::SetResizable || kind == Op::SetMaximizable) m.flag = true;
  // The comma operator sets both fields under the one condition; the zero height checks that a
  // zero is sent as a value rather than dropped.
  if (kind == Op::SetMinInnerSize || kind == Op::SetInnerSize) m.width = 1280.5, m.height = 0;
  return m;
}

// Pairs a message with the label that tests and seeds show for it.
struct Named {
  std::string name;
  Message message;
};

// The fixed messages come first, then the operations in Op's own order.
inline std::vector<Named> every_message() {
  std::vector<Named> out = {
      {"Ready", Ready{}},
      {"Build", Build{std::numeric_limits<std::uint64_t>::max(), main_window()}},
      {"ReplyWithValue", Reply{3, Answer{true, {{"name", "HDMI-1"}, {"scaleFactor", 1.5}}, {}}}},
      {"ReplyWithNull", Reply{4, Answer{}}},
      {"ReplyWithError", Reply{5, Answer{false, nullptr, "runtime error: invalid url: ::"}}},
      {"Navigation", Navigation{6, "main", "https://example.com/ä?q=1#f"}},
      {"NavigationAnswer", NavigationAnswer{6, true}},
      {"NewWindow", NewWindow{"main", "mailto:someone@example.test", "", false}},
      {"NewWindowOnAClick", NewWindow{"main", "https://example.test/", "http://127.0.0.1:7000", true}},
      {"PageCall",
       PageCall{8, "main", "set_start_with_windows", R"({"enabled":true})", "http://127.0.0.1:1/"}},
      {"CallAnswer", CallAnswer{8, false, "Command x not allowed by ACL"}},
      {"Destroyed", Destroyed{"main"}},
      {"Quit", Quit{}},
      {"Ping", Ping{7}},
      {"Prepare", Prepare{9, Theme::Dark}},
      {"PrepareLight", Prepare{10, Theme::Light}},
  };
  // Op is walked from zero up to StartDragging, so this relies on the values being contiguous from
  // zero with StartDragging as the last; a kind declared after it would get no sample.
  for (int i = 0; i <= static_cast<int>(Op::StartDragging); ++i) {
    auto kind = static_cast<Op>(i);
    // The label comes from op_name, so two kinds that share a name would share a label.
    out.push_back({"Op_" + std::string(op_name(kind)), op(kind)});
  }
  return out;
}

}  // namespace platform::webview::protocol::samples
