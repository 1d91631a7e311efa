// The wire format between the program and its web-view process: every message survives the trip, whole or
// cut anywhere; what cannot be a message is refused by name, and a refused stream stays refused.

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "platform/webview/protocol.h"

namespace platform::webview::protocol {
namespace {

using ::testing::HasSubstr;

WindowSetup main_window() {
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
  w.init_script = "\n(function () {\n  window.x = \"\\u00e9\";\n})();\n";
  w.webview_background = Rgba{1, 2, 3, 4};
  w.asks_navigation = true;
  w.reports_new_windows = true;
  return w;
}

WindowOp op(Op kind) {
  WindowOp m;
  m.id = 7;
  m.label = "main";
  m.op = kind;
  if (kind == Op::LoadUrl) m.url = "http://127.0.0.1:41000/pairing?x=%20y";
  if (kind == Op::SetResizable || kind == Op::SetMaximizable) m.flag = true;
  if (kind == Op::SetMinInnerSize || kind == Op::SetInnerSize) m.width = 1280.5, m.height = 0;
  return m;
}

struct Named {
  std::string name;
  Message message;
};

std::vector<Named> every_message() {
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
  };
  for (int i = 0; i <= static_cast<int>(Op::StartDragging); ++i) {
    auto kind = static_cast<Op>(i);
    out.push_back({"Op_" + std::string(op_name(kind)), op(kind)});
  }
  return out;
}

std::vector<Message> read_all(FrameReader& reader) {
  std::vector<Message> out;
  while (auto next = reader.next()) {
    EXPECT_TRUE(next->ok()) << next->error();
    if (!next->ok()) break;
    out.push_back(**next);
  }
  return out;
}

TEST(WebViewProtocol, EveryMessageCrossesUnchangedWholeAndByteByByte) {
  auto messages = every_message();
  std::string stream;
  for (const auto& m : messages) stream += encode(m.message);

  FrameReader whole;
  whole.feed(stream);
  auto got = read_all(whole);
  ASSERT_EQ(got.size(), messages.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(messages[i].name);
    EXPECT_TRUE(got[i] == messages[i].message);
  }

  FrameReader bytes;
  std::vector<Message> pieces;
  for (char c : stream) {
    bytes.feed(std::string_view(&c, 1));
    auto more = read_all(bytes);
    pieces.insert(pieces.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(pieces == got);
}

TEST(WebViewProtocol, TextsThatAreNotUtf8CrossWithReplacementCharacters) {
  FrameReader reader;
  reader.feed(encode(CallAnswer{1, false, "bad \xff byte"}));
  auto got = reader.next();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(std::get<CallAnswer>(**got).text, "bad \xef\xbf\xbd byte");
}

TEST(WebViewProtocol, BodiesThatAreNoMessageAreRefusedByWhatIsWrong) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  std::vector<Case> cases = {
      {"NotJson", "{", "the message is not JSON"},
      {"NotUtf8", "{\"type\":\"quit\",\"x\":\"\xff\"}", "the message is not JSON"},
      {"Array", "[1]", "the message is not a JSON object"},
      {"NoType", "{}", "the message has no type"},
      {"TypeNotText", R"({"type":1})", "the message has no type"},
      {"UnknownType", R"({"type":"reboot"})", "the message \"reboot\" is of no known type: \"reboot\""},
      {"NoId", R"({"type":"navigationAnswer","allow":true})",
       "the message \"navigationAnswer\" has no \"id\""},
      {"NegativeId", R"({"type":"navigationAnswer","id":-1,"allow":true})", "\"id\" is not a whole number"},
      {"FractionalId", R"({"type":"navigationAnswer","id":1.5,"allow":true})",
       "\"id\" is not a whole number"},
      {"FlagNotBoolean", R"({"type":"navigationAnswer","id":1,"allow":"yes"})",
       "\"allow\" is not true or false"},
      {"TextNotText", R"({"type":"destroyed","label":7})", "\"label\" is not a text"},
      {"UnknownOp", R"({"type":"op","id":1,"label":"main","op":"explode"})",
       "names no operation: \"explode\""},
      {"SizeNotNumber", R"({"type":"op","id":1,"label":"main","op":"set_inner_size","width":"1","height":2})",
       "\"width\" is not a number"},
      {"ReplyOkWithoutValue", R"({"type":"reply","id":1,"ok":true})", "has no \"value\""},
      {"ReplyErrorWithoutText", R"({"type":"reply","id":1,"ok":false})", "has no \"error\""},
      {"WindowNotObject", R"({"type":"build","id":1,"window":[]})", "\"window\" is not an object"},
  };
  // A build whose window has a colour out of range, and one with an unknown theme.
  nlohmann::json build = nlohmann::json::parse(encode(Build{1, main_window()}).substr(kHeaderSize));
  build["window"]["background"] = {0, 0, 0, 256};
  cases.push_back({"ColourOutOfRange", build.dump(), "\"background\" is not four numbers from 0 to 255"});
  build = nlohmann::json::parse(encode(Build{1, main_window()}).substr(kHeaderSize));
  build["window"]["theme"] = "sepia";
  cases.push_back({"UnknownTheme", build.dump(), "\"theme\" is neither \"dark\" nor \"light\""});
  build["window"].erase("title");
  cases.push_back({"WindowWithoutTitle", build.dump(), "carries the window has no \"title\""});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode(c.body);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error(), HasSubstr(c.error));
  }
}

TEST(WebViewProtocol, AFrameLargerThanAnyMessageOrOneThatIsNoMessageLeavesTheStreamRefused) {
  for (std::string first : {std::string("\xff\xff\xff\xff", 4), std::string("\x02\0\0\0{]", 6)}) {
    SCOPED_TRACE(first.size() == 4 ? "too large" : "not a message");
    FrameReader reader;
    reader.feed(first);
    auto refused = reader.next();
    ASSERT_TRUE(refused && !refused->ok());
    reader.feed(encode(Quit{}));  // whatever follows is not read any more
    auto after = reader.next();
    ASSERT_TRUE(after && !after->ok());
    EXPECT_EQ(after->error(), refused->error());
  }
  FrameReader reader;
  reader.feed(std::string("\xff\xff\xff\xff", 4));
  EXPECT_THAT(reader.next()->error(), HasSubstr("4294967295 bytes is larger than any message may be"));
}

TEST(WebViewProtocol, MonitorsCrossAsOpReplies) {
  Monitor m{"eDP-1", 2560, 1440, 1.25};
  auto back = read_monitor(monitor_json(m));
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ((*back)->name, "eDP-1");
  EXPECT_EQ((*back)->work_width, 2560u);
  EXPECT_EQ((*back)->work_height, 1440u);
  EXPECT_EQ((*back)->scale_factor, 1.25);
  auto none = read_monitor(monitor_json(std::nullopt));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(read_monitor({{"name", "x"}, {"workWidth", -1}, {"workHeight", 1}, {"scaleFactor", 1}}).ok());
  EXPECT_FALSE(read_monitor("HDMI").ok());
}

TEST(WebViewProtocol, OnlySizesAWindowCanTakeMayCross) {
  struct Case {
    std::string name;
    double width, height;
    bool ok;
  };
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& c :
       {Case{"Zero", 0, 0, true}, Case{"Fractional", 910.67, 485.33, true},
        Case{"Largest", 16777215, 16777215, true}, Case{"TooLarge", 16777216, 1, false},
        Case{"Negative", -1, 1, false}, Case{"NotANumber", nan, 1, false}, Case{"Infinite", 1, inf, false}}) {
    SCOPED_TRACE(c.name);
    auto checked = check_size(c.width, c.height);
    EXPECT_EQ(checked.ok(), c.ok);
    if (!c.ok) {
      EXPECT_THAT(checked.error(), HasSubstr("runtime error: invalid size "));
    }
  }
}

}  // namespace
}  // namespace platform::webview::protocol
