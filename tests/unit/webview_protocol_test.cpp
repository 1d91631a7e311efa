// The wire format between the program and its web-view process: every message survives the trip, whole or
// cut anywhere; what cannot be a message is refused by name, and a refused stream stays refused.

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "platform/webview/protocol.h"
#include "tests/support/webview_messages.h"

namespace platform::webview::protocol {
namespace {

using ::testing::HasSubstr;
using namespace samples;

// Collects every whole frame the reader holds; next() gives nothing once no complete frame is
// buffered, which ends the loop. A refused frame records a failure and breaks, because a refused
// reader keeps returning the same error and the loop would never end.
std::vector<Message> read_all(FrameReader& reader) {
  std::vector<Message> out;
  while (auto next = reader.next()) {
    EXPECT_TRUE(next->ok()) << next->error();
    if (!next->ok()) break;
    out.push_back(**next);
  }
  return out;
}

// Every sample message is encoded back to back, then decoded twice: fed in one piece, and fed one
// byte at a time.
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
  // Draining after each byte means a frame cut anywhere, its 4-byte header included, must give no
  // message until its last byte arrives, and must lose nothing meanwhile.
  for (char c : stream) {
    bytes.feed(std::string_view(&c, 1));
    auto more = read_all(bytes);
    pieces.insert(pieces.end(), more.begin(), more.end());
  }
  // Both ways of feeding must give the same messages in the same order.
  EXPECT_TRUE(pieces == got);
}

TEST(WebViewProtocol, StreamsPastAMebibyteAndFramesLargerThanOneCrossUnchanged) {
  // Frames of 100 KB and one of 2 MiB, read while the stream is still arriving: the reader drops what it
  // has read once it passes 1 MiB, keeping the frame that has only partly arrived.
  std::vector<Message> messages;
  // Each of the fifteen 100000-byte texts uses its own letter ('a' + i), so a frame that was
  // dropped or repeated shows up in the comparison.
  for (int i = 0; i < 15; ++i) {
    messages.push_back(
        PageCall{static_cast<std::uint64_t>(i), "main", "c", std::string(100000, 'a' + i), "p"});
  }
  // Placed after twelve frames, about 1.2 MB, so the 2 MiB answer arrives only once the reader has
  // passed 1 MiB (1048576 bytes).
  messages.insert(messages.begin() + 12, CallAnswer{99, true, std::string(std::size_t{2} << 20, 'z')});
  std::string stream;
  for (const auto& m : messages) stream += encode(m);
  // 15 × 100000 + 2097152 bytes of payload alone is 3597152, above 3 MiB (3145728).
  ASSERT_GT(stream.size(), std::size_t{3} << 20);

  // Chunks of 64 KiB, of the odd size 1000003, which cuts frames at unaligned places, and of the
  // whole stream at once.
  for (std::size_t chunk : {std::size_t{65536}, std::size_t{1000003}, stream.size()}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    FrameReader reader;
    std::vector<Message> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      reader.feed(std::string_view(stream).substr(at, chunk));
      auto more = read_all(reader);
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(got == messages);
  }
}

TEST(WebViewProtocol, TextsThatAreNotUtf8CrossWithReplacementCharacters) {
  FrameReader reader;
  // 0xFF can never occur in UTF-8, so it must come out as U+FFFD, the bytes EF BF BD.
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
  // Bodies go straight to decode, with no frame header. Errors are matched as substrings because
  // the full text may carry more context.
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
  // Alpha is one past 255; the other three parts stay in range.
  build["window"]["background"] = {0, 0, 0, 256};
  cases.push_back({"ColourOutOfRange", build.dump(), "\"background\" is not four numbers from 0 to 255"});
  // Parsed afresh so that the theme is the only fault in this case.
  build = nlohmann::json::parse(encode(Build{1, main_window()}).substr(kHeaderSize));
  build["window"]["theme"] = "sepia";
  cases.push_back({"UnknownTheme", build.dump(), "\"theme\" is neither \"dark\" nor \"light\""});
  // The "sepia" theme is still set, so this case also requires that the missing title be reported
  // instead of the theme.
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
  // A header announcing 0xFFFFFFFF bytes, and a header of 2 (little-endian) followed by the two
  // bytes "{]", which are not JSON.
  for (std::string first : {std::string("\xff\xff\xff\xff", 4), std::string("\x02\0\0\0{]", 6)}) {
    SCOPED_TRACE(first.size() == 4 ? "too large" : "not a message");
    FrameReader reader;
    reader.feed(first);
    auto refused = reader.next();
    ASSERT_TRUE(refused && !refused->ok());
    // A valid frame after the refusal must not be read; next() repeats the first error.
    reader.feed(encode(Quit{}));  // whatever follows is not read any more
    auto after = reader.next();
    ASSERT_TRUE(after && !after->ok());
    EXPECT_EQ(after->error(), refused->error());
  }
  FrameReader reader;
  reader.feed(std::string("\xff\xff\xff\xff", 4));
  // The error prints the announced size in decimal: 0xFFFFFFFF is 4294967295.
  EXPECT_THAT(reader.next()->error(), HasSubstr("4294967295 bytes is larger than any message may be"));
}

TEST(WebViewProtocol, MonitorsCrossAsOpReplies) {
  // Writes a monitor to JSON and reads it back; an absent monitor crosses as an empty optional.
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
  // A negative work width is refused, as is a value that is not an object.
  EXPECT_FALSE(read_monitor({{"name", "x"}, {"workWidth", -1}, {"workHeight", 1}, {"scaleFactor", 1}}).ok());
  EXPECT_FALSE(read_monitor("HDMI").ok());
}

TEST(WebViewProtocol, AMonitorWhoseScaleFactorIsNoPositiveNumberIsRefused) {
  struct Case {
    std::string name;
    double scale;
  };
  // -0.0 compares equal to 0.0 and NaN fails every comparison, so each is tried on its own.
  // HUGE_VAL is the double's infinity.
  for (const auto& c : {Case{"Zero", 0.0}, Case{"NegativeZero", -0.0}, Case{"Negative", -1.5},
                        Case{"NotANumber", std::nan("")}, Case{"Infinite", HUGE_VAL}}) {
    SCOPED_TRACE(c.name);
    auto got =
        read_monitor({{"name", "x"}, {"workWidth", 1920}, {"workHeight", 1080}, {"scaleFactor", c.scale}});
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error(), HasSubstr("the monitor has a scale factor that is not a positive number"));
  }
  EXPECT_FALSE(read_monitor({{"name", "x"}, {"workWidth", 1}, {"workHeight", 1}, {"scaleFactor", "2"}}).ok());
}

// "[[[...]]]" nested `levels` deep.
std::string nested_arrays(std::size_t levels) {
  // For example, 3 levels gives "[[[]]]".
  return std::string(levels, '[') + std::string(levels, ']');
}

// {"a":{"a":...{}}} nested `levels` deep.
std::string nested_objects(std::size_t levels) {
  std::string out;
  // Opens levels - 1 objects around the innermost "{}": 1 level gives "{}", 2 give {"a":{}}.
  for (std::size_t i = 1; i < levels; ++i) out += R"({"a":)";
  return out + "{}" + std::string(levels - 1, '}');
}

std::string reply_with(const std::string& value) {
  // The value sits inside the message's own object, so it starts one level deep.
  return R"({"type":"reply","id":1,"ok":true,"value":)" + value + "}";
}

std::string frame_of(const std::string& body) {
  std::string frame;
  // The 4-byte length goes least significant byte first: a 300-byte body gets 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xff));
  return frame + body;
}

TEST(WebViewProtocol, ABodyNestedDeeperThanTheCapIsRefusedBeforeItIsParsed) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  // The message's own object is one level, so its value may nest kMaxDepth - 1 deep.
  const std::vector<Case> cases = {
      {"ArraysAtTheCap", reply_with(nested_arrays(kMaxDepth - 1)), true},
      {"ArraysOneOver", reply_with(nested_arrays(kMaxDepth)), false},
      {"ObjectsAtTheCap", reply_with(nested_objects(kMaxDepth - 1)), true},
      {"ObjectsOneOver", reply_with(nested_objects(kMaxDepth)), false},
      {"AHundredThousandLevels", reply_with(nested_arrays(100000)), false},
      {"AHundredThousandUnclosed", reply_with(std::string(100000, '[')), false},
      {"BracketsInATextAfterAnEscapedQuote", reply_with("\"\\\"" + std::string(100000, '[') + "\""), true},
  };
  // The last case holds 100000 '[' inside a string that opens with an escaped quote. It must pass,
  // so the depth count has to skip strings and their escapes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode(c.body);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error());
    if (!c.ok) {
      EXPECT_EQ(got.error(), "the message nests deeper than 128 levels");
    }
  }

  // From a stream: the messages before it are read, then the stream is refused.
  FrameReader reader;
  // The over-deep body is raw text rather than a Message, so it is framed by hand after a normal
  // Quit frame.
  reader.feed(encode(Quit{}) + frame_of(reply_with(nested_arrays(100000))));
  auto quit = reader.next();
  ASSERT_TRUE(quit && quit->ok());
  auto refused = reader.next();
  ASSERT_TRUE(refused && !refused->ok());
  // The Quit is read first; only the deep frame after it is refused.
  EXPECT_EQ(refused->error(), "the message nests deeper than 128 levels");
}

TEST(WebViewProtocol, OnlySizesAWindowCanTakeMayCross) {
  struct Case {
    std::string name;
    double width, height;
    bool ok;
  };
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Widths and heights up to 16777215 (2^24 - 1) pass, fractions included, while 16777216,
  // negatives, NaN and infinity are refused.
  for (const auto& c :
       {Case{"Zero", 0, 0, true}, Case{"Fractional", 910.67, 485.33, true},
        Case{"Largest", 16777215, 16777215, true}, Case{"TooLarge", 16777216, 1, false},
        Case{"Negative", -1, 1, false}, Case{"NotANumber", nan, 1, false}, Case{"Infinite", 1, inf, false}}) {
    SCOPED_TRACE(c.name);
    auto checked = check_size(c.width, c.height);
    EXPECT_EQ(checked.ok(), c.ok);
    if (!c.ok) {
      // Each refusal carries this prefix, checked as a substring.
      EXPECT_THAT(checked.error(), HasSubstr("runtime error: invalid size "));
    }
  }
}

}  // namespace
}  // namespace platform::webview::protocol
