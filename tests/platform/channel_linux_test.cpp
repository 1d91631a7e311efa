// The channel between the program and its web-view process on a real socket pair: what each end sees of
// the other's data, silence and close.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/webview/socket_io.h"

namespace tessel::testing {
namespace {

using platform::webview::Channel;
using platform::webview::Written;
using namespace std::chrono_literals;

platform::TimePoint in(std::chrono::milliseconds left) {
  return std::chrono::steady_clock::now() + left;
}

// A non-blocking channel, as both sides hold theirs, and the raw other end.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    channel_ = std::make_unique<Channel>(pair[0]);
    peer_ = pair[1];
  }
  void TearDown() override { close_peer(); }
  void close_peer() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

  std::unique_ptr<Channel> channel_;
  int peer_ = -1;
};

TEST_F(ChannelTest, AWaitForDataEndsAtItsDeadlineAndAReadThenFindsNothingYet) {
  EXPECT_EQ(channel_->wait_readable(in(20ms)), Channel::Waited::kTimedOut);
  char buffer[16];
  EXPECT_EQ(channel_->read_some(buffer, sizeof buffer).kind, Channel::Got::kNothingYet);
}

TEST_F(ChannelTest, ReadsWhatArrivedAndThenSeesTheOtherEndClose) {
  ASSERT_EQ(::write(peer_, "frame", 5), 5);
  EXPECT_EQ(channel_->wait_readable(std::nullopt), Channel::Waited::kReadable);
  char buffer[16];
  auto got = channel_->read_some(buffer, sizeof buffer);
  ASSERT_EQ(got.kind, Channel::Got::kBytes);
  EXPECT_EQ(std::string(buffer, got.size), "frame");

  close_peer();
  EXPECT_EQ(channel_->wait_readable(std::nullopt), Channel::Waited::kReadable);
  EXPECT_EQ(channel_->read_some(buffer, sizeof buffer).kind, Channel::Got::kClosed);
}

TEST_F(ChannelTest, AWriteToAPeerThatReadsNothingEndsAtItsDeadline) {
  const std::string more_than_fits(16 << 20, 'x');
  EXPECT_EQ(channel_->write_all(more_than_fits, in(50ms)), Written::kTimedOut);
}

TEST_F(ChannelTest, AWriteToAClosedPeerSaysSoWithoutASignal) {
  close_peer();
  EXPECT_EQ(channel_->write_all("frame", in(1s)), Written::kClosed);
}

TEST_F(ChannelTest, ItsEndClosesWithIt) {
  ASSERT_EQ(channel_->write_all("frame", in(1s)), Written::kAll);
  channel_.reset();
  char buffer[16];
  EXPECT_EQ(::read(peer_, buffer, sizeof buffer), 5);
  EXPECT_EQ(::read(peer_, buffer, sizeof buffer), 0);
}

}  // namespace
}  // namespace tessel::testing
