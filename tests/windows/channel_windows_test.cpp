// The channel between the program and its web-view process on a real pipe, as both ends hold theirs: what
// each end sees of the other's data, silence and close.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/webview/socket_io.h"
#include "platform/webview/windows/web_view_process_windows.h"

namespace tessel::testing {
namespace {

using platform::webview::Channel;
using platform::webview::Written;
using namespace std::chrono_literals;

// Returns a deadline the given time from now on the steady clock.
platform::TimePoint in(std::chrono::milliseconds left) {
  return std::chrono::steady_clock::now() + left;
}

// Moves the handle out of its owner, so that only the Channel closes it.
Channel::Native native(platform::windows::Handle& handle) {
  return reinterpret_cast<Channel::Native>(handle.release());
}

class ChannelTest : public ::testing::Test {
 protected:
  // Both ends of one pipe: channel_ is the program's end and peer_ the other process's end, both
  // held in this test.
  void SetUp() override {
    auto pipe = platform::webview::make_channel_pipe();
    ASSERT_TRUE(pipe) << pipe.error();
    channel_ = std::make_unique<Channel>(native(pipe->program));
    peer_ = std::make_unique<Channel>(native(pipe->other));
  }
  // Dropping the peer closes its end, which the program's end then sees as closed.
  void close_peer() { peer_.reset(); }
  // Returns markers instead of failing, so a test can compare what the peer saw as a single
  // string.
  std::string read_peer() {
    char buffer[64];
    if (peer_->wait_readable(in(1s)) != Channel::Waited::kReadable) return "(nothing)";
    auto got = peer_->read_some(buffer, sizeof buffer);
    if (got.kind == Channel::Got::kClosed) return "(closed)";
    return std::string(buffer, got.size);
  }

  std::unique_ptr<Channel> channel_;
  std::unique_ptr<Channel> peer_;
};

TEST_F(ChannelTest, AWaitForDataEndsAtItsDeadlineAndAReadThenFindsNothingYet) {
  // With nothing written, the wait ends at its 20 ms deadline. The read that follows returns at
  // once with nothing rather than blocking.
  EXPECT_EQ(channel_->wait_readable(in(20ms)), Channel::Waited::kTimedOut);
  char buffer[16];
  EXPECT_EQ(channel_->read_some(buffer, sizeof buffer).kind, Channel::Got::kNothingYet);
}

TEST_F(ChannelTest, ReadsWhatArrivedAndThenSeesTheOtherEndClose) {
  ASSERT_EQ(peer_->write_all("frame", in(1s)), Written::kAll);
  // A wait with no deadline lasts as long as it takes.
  EXPECT_EQ(channel_->wait_readable(std::nullopt), Channel::Waited::kReadable);
  char buffer[16];
  auto got = channel_->read_some(buffer, sizeof buffer);
  ASSERT_EQ(got.kind, Channel::Got::kBytes);
  EXPECT_EQ(std::string(buffer, got.size), "frame");

  close_peer();
  // A closed peer still wakes the wait; the read then reports the close instead of bytes.
  EXPECT_EQ(channel_->wait_readable(std::nullopt), Channel::Waited::kReadable);
  EXPECT_EQ(channel_->read_some(buffer, sizeof buffer).kind, Channel::Got::kClosed);
}

TEST_F(ChannelTest, AWaitForDataWakesWhenDataArrivesMeanwhile) {
  std::thread writer([&] {
    std::this_thread::sleep_for(30ms);
    peer_->write_all("late", in(1s));
  });
  EXPECT_EQ(channel_->wait_readable(in(10s)), Channel::Waited::kReadable);
  writer.join();
  char buffer[16];
  auto got = channel_->read_some(buffer, sizeof buffer);
  ASSERT_EQ(got.kind, Channel::Got::kBytes);
  EXPECT_EQ(std::string(buffer, got.size), "late");
}

TEST_F(ChannelTest, AReadTakesNoMoreThanItsBufferAndTheRestWaitsForTheNext) {
  ASSERT_EQ(peer_->write_all("0123456789", in(1s)), Written::kAll);
  ASSERT_EQ(channel_->wait_readable(in(1s)), Channel::Waited::kReadable);
  std::string read;
  char buffer[4];
  // Ten bytes through a four-byte buffer take three reads of 4, 4 and 2 bytes. After that the pipe
  // is empty but still open.
  for (int i = 0; i < 3; ++i) {
    auto got = channel_->read_some(buffer, sizeof buffer);
    ASSERT_EQ(got.kind, Channel::Got::kBytes);
    EXPECT_LE(got.size, sizeof buffer);
    read.append(buffer, got.size);
  }
  EXPECT_EQ(read, "0123456789");
  EXPECT_EQ(channel_->read_some(buffer, sizeof buffer).kind, Channel::Got::kNothingYet);
}

TEST_F(ChannelTest, AWriteToAPeerThatReadsNothingEndsAtItsDeadline) {
  // 16 MiB is more than the pipe holds, so with nobody reading, the write can't finish before its
  // 50 ms deadline.
  const std::string more_than_fits(16 << 20, 'x');
  EXPECT_EQ(channel_->write_all(more_than_fits, in(50ms)), Written::kTimedOut);
}

TEST_F(ChannelTest, AWriteToAClosedPeerSaysSoWithoutASignal) {
  close_peer();
  // Writing to a closed pipe is reported as kClosed, and the test process carries on.
  EXPECT_EQ(channel_->write_all("frame", in(1s)), Written::kClosed);
}

TEST_F(ChannelTest, ItsEndClosesWithIt) {
  ASSERT_EQ(channel_->write_all("frame", in(1s)), Written::kAll);
  // Destroying the channel closes its end after the bytes already written, so the peer reads them
  // and then sees the close.
  channel_.reset();
  EXPECT_EQ(read_peer(), "frame");
  EXPECT_EQ(read_peer(), "(closed)");
}

}  // namespace
}  // namespace tessel::testing
