/*
 * Tests SseDecoder, which turns a byte stream of server-sent events into event name and data
 * pairs. A shared table of cases is fed three ways: whole, one byte per feed, and split in two at
 * every offset. All three must give the same events, so the decoder has to carry a partial line,
 * field or UTF-8 sequence from one feed to the next. Further tests check that the chunk completing
 * a block returns its event, and that the kMaxPending bound marks the decoder overflowed.
 */
#include "src/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tessel::SseDecoder;
using tessel::SseEvent;

namespace {

using Events = std::vector<SseEvent>;

// Concatenates, in order, the events each feed call returns.
Events feed_all(SseDecoder& decoder, const std::vector<std::string>& chunks) {
  Events events;
  for (const auto& chunk : chunks) {
    auto more = decoder.feed(chunk);
    events.insert(events.end(), more.begin(), more.end());
  }
  return events;
}

struct Case {
  const char* name;
  std::string stream;
  Events expected;
};

// The bytes the decoder puts in place of an invalid UTF-8 sequence, as the cases below expect
// them.
const std::string kReplacement = "\xEF\xBF\xBD";

// The rules shown: a block yields an event only if it has a data line, and "message" is its name
// unless an event line sets one. One blank after the colon is removed, and a line with no colon is
// a field with an empty value. A lone carriage return is dropped, never a line end. Overlong,
// surrogate and too-high forms give one replacement per byte, while a truncated sequence gives one
// in all.
std::vector<Case> cases() {
  const std::string r = kReplacement;
  return {
      {"data line gives a message event", "data: hello\n\n", {{"message", "hello"}}},
      {"crlf line ends", "event: state\r\ndata: a\r\ndata: b\r\n\r\n", {{"state", "a\nb"}}},
      {"carriage return dropped inside a line", "da\rta: x\ry\n\n", {{"message", "xy"}}},
      {"carriage returns alone never end a block", "data: a\r\r\rdata: b\r\r", {}},
      {"named event with two data lines", "event: state\ndata: one\ndata: two\n\n", {{"state", "one\ntwo"}}},
      {"data field alone is an empty line", "data\n\n", {{"message", ""}}},
      {"empty data value", "data:\n\n", {{"message", ""}}},
      {"single blank removed", "data: \n\n", {{"message", ""}}},
      {"second leading blank kept", "data:  two\n\n", {{"message", " two"}}},
      {"no blank after colon", "data:x\n\n", {{"message", "x"}}},
      {"later colons belong to the value", "data: a: b:c\n\n", {{"message", "a: b:c"}}},
      {"empty data lines between values", "data: a\ndata\ndata: b\n\n", {{"message", "a\n\nb"}}},
      {"comment only", ": keep-alive\n\n", {}},
      {"comment among fields", "data: a\n: note\ndata: b\n\n", {{"message", "a\nb"}}},
      {"event only", "event: state\n\n", {}},
      {"other fields only", "id: 7\nretry: 100\nfoo\n\n", {}},
      {"field names are case-sensitive", "Data: x\nDATA: y\nEvent: z\n\n", {}},
      {"empty field name ignored", "data: a\n:\n\n", {{"message", "a"}}},
      {"later event line replaces the earlier", "event: a\nevent: b\ndata: x\n\n", {{"b", "x"}}},
      {"empty event name kept", "event:\ndata: x\n\n", {{"", "x"}}},
      {"three line feeds", "data: a\n\n\ndata: b\n\n", {{"message", "a"}, {"message", "b"}}},
      {"blocks in order",
       "data: 1\n\nevent: e\ndata: 2\n\ndata: 3\n\n",
       {{"message", "1"}, {"e", "2"}, {"message", "3"}}},
      {"incomplete block stays pending", "data: 1\n\ndata: 2\n", {{"message", "1"}}},
      {"multi-byte characters",
       "data: \xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9\n\n",
       {{"message", "\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9"}}},
      {"invalid bytes in the event name", "event: s\xFFt\ndata: x\n\n", {{"s" + r + "t", "x"}}},
      {"lone continuation and bad leads",
       "data: a\x80"
       "b\xC0\xF5\xFF"
       "c\n\n",
       {{"message", "a" + r + "b" + r + r + r + "c"}}},
      {"overlong two-byte form", "data: \xC0\xAF\n\n", {{"message", r + r}}},
      {"overlong three-byte form", "data: \xE0\x80\xAF\n\n", {{"message", r + r + r}}},
      {"surrogate", "data: \xED\xA0\x80\n\n", {{"message", r + r + r}}},
      {"past the last code point", "data: \xF4\x90\x80\x80\n\n", {{"message", r + r + r + r}}},
      {"truncated sequences are one replacement each",
       "data: \xE2\x82x\xF0\x9F\x98\n\n",
       {{"message", r + "x" + r}}},
      {"truncated before a line feed",
       "data: \xE2\x82\ndata: \xE2\x82\xAC\n\n",
       {{"message", r + "\n\xE2\x82\xAC"}}},
  };
}

// Every case must decode the same however its bytes are chunked.
TEST(SseDecoder, DecodesEachCaseWhetherFedWholeByteByByteOrSplitAnywhere) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    {
      SseDecoder decoder;
      EXPECT_EQ(decoder.feed(c.stream), c.expected);
    }
    {
      SseDecoder decoder;
      std::vector<std::string> bytes;
      for (char ch : c.stream) bytes.emplace_back(1, ch);
      EXPECT_EQ(feed_all(decoder, bytes), c.expected);
    }
    // at runs from 1 to size - 1, so neither part is empty, and each split gets a fresh decoder.
    for (std::size_t at = 1; at < c.stream.size(); ++at) {
      SseDecoder decoder;
      EXPECT_EQ(feed_all(decoder, {c.stream.substr(0, at), c.stream.substr(at)}), c.expected)
          << "split at " << at;
    }
  }
}

// The first feed ends only the data line; the lone "\n" completes the blank line and returns the
// event. An empty feed returns nothing.
TEST(SseDecoder, EventIsReturnedByTheChunkThatCompletesIt) {
  SseDecoder decoder;
  EXPECT_TRUE(decoder.feed("data: {\"a\":1}\n").empty());
  EXPECT_EQ(decoder.feed("\n"), (Events{{"message", "{\"a\":1}"}}));
  EXPECT_TRUE(decoder.feed("").empty());
}

// The first two bytes of a character are held, not replaced, until the rest arrives in the next
// feed.
TEST(SseDecoder, CharacterSplitAcrossChunksDecodesWhole) {
  SseDecoder decoder;
  EXPECT_TRUE(decoder.feed("data: \xF0\x9F").empty());
  EXPECT_EQ(decoder.feed("\x98\x80\n\n"), (Events{{"message", "\xF0\x9F\x98\x80"}}));
}

// "data: " is 6 bytes, so the line without its line feed is exactly kMaxPending bytes, which must
// still decode.
TEST(SseDecoder, BlockUpToTheBoundIsDecoded) {
  const std::string data(SseDecoder::kMaxPending - 6, 'x');
  SseDecoder decoder;
  // The pending line feed may still be the first half of the blank line: it does not count.
  EXPECT_TRUE(decoder.feed("data: " + data + "\n").empty());
  EXPECT_FALSE(decoder.overflowed());
  EXPECT_EQ(decoder.feed("\n"), (Events{{"message", data}}));
}

// "data: " plus kMaxPending - 5 bytes is one byte past the bound. Whether the block arrives whole,
// split inside, or split before its blank line, only event 1 comes out. After overflowing, the
// decoder returns nothing, even for a well-formed block.
TEST(SseDecoder, BlockPastTheBoundOverflowsHoweverItArrives) {
  const std::string block = "data: " + std::string(SseDecoder::kMaxPending - 5, 'x');
  const std::vector<std::vector<std::string>> chunkings = {
      {"data: 1\n\n" + block + "\n\ndata: 2\n\n"},
      {"data: 1\n\n", block.substr(0, 100), block.substr(100) + "\n", "\ndata: 2\n\n"},
      {"data: 1\n\n" + block, "\n\ndata: 2\n\n"},
  };
  for (const auto& chunks : chunkings) {
    SseDecoder decoder;
    EXPECT_EQ(feed_all(decoder, chunks), (Events{{"message", "1"}}));
    EXPECT_TRUE(decoder.overflowed());
    EXPECT_TRUE(decoder.feed("data: 3\n\n").empty());
  }
}

}  // namespace
