// The launch message a second launch hands to the running program.

#include <gtest/gtest.h>

#include "platform/os/instance.h"

namespace platform::os {
namespace {

TEST(LaunchMessage, ReadsBackWhatWasWrittenWhicheverBytesItHolds) {
  // Empty fields, an ordinary argument, and arguments holding an empty string, a blank, an
  // embedded NUL byte and bytes that are not UTF-8: each must come back unchanged.
  for (const Launch& launch :
       {Launch{{}, ""}, Launch{{"--hidden"}, "/home/a"},
        Launch{{"", "a b", std::string("nul\0byte", 8), "\xff\xfe not UTF-8"}, "C:\\w\xc3\xb6rk"}}) {
    auto message = encode_launch(launch);
    auto decoded = decode_launch(message);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    ASSERT_TRUE(*decoded);
    EXPECT_EQ(**decoded, launch);
    // Every strict prefix, from zero bytes to one short of the whole message, must decode as ok
    // but empty, so a reader holding only part of a message keeps waiting instead of failing.
    for (std::size_t cut = 0; cut < message.size(); ++cut) {
      SCOPED_TRACE(cut);
      auto part = decode_launch(std::string_view(message).substr(0, cut));
      ASSERT_TRUE(part.ok()) << "a message cut short waits for more";
      EXPECT_FALSE(*part);
    }
  }
}

TEST(LaunchMessage, RefusesWhatCannotBeOne) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // No argument bytes follow the count, so the refusal must come from the count alone rather than
  // from waiting for more input.
  std::string many = "TSL1";
  many += std::string("\x01\x10\x00\x00", 4);  // 4097 arguments
  for (const auto& c : std::vector<Case>{
           {"OtherBytes", "GET / HTTP/1.1\r\n", "not a launch message"},
           {"OtherFirstByte", "X", "not a launch message"},
           {"TooManyArguments", many, "the launch message has too many arguments"},
           {"TrailingBytes", encode_launch({{"a"}, "b"}) + "x", "the launch message has trailing bytes"},
           {"TooLong", "TSL1" + std::string(std::size_t{1} << 20, 'x'), "the launch message is too long"}}) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_launch(c.bytes);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

}  // namespace
}  // namespace platform::os
