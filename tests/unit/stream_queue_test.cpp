#include "platform/net/stream_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/fake/manual_time.h"

using namespace platform;
using platform::http::StreamQueue;
using platform::http::StreamRead;

namespace {

const std::string kPiece(64 << 10, 'x');

// Offers pieces until the queue refuses one; answers the bytes it took.
std::size_t fill(StreamQueue& queue) {
  std::size_t taken = 0;
  while (queue.offer(kPiece.data(), kPiece.size())) taken += kPiece.size();
  return taken;
}

// A worker that cannot block (one in a library's event loop) is told to pause at the bound and is woken
// once, by the reader that makes room, and not before.
TEST(StreamQueue, RefusedWorkerIsWokenOnceWhenTheReaderMakesRoom) {
  int wakes = 0;
  StreamQueue queue([&] { ++wakes; });
  fake::ManualTime time;
  const std::size_t taken = fill(queue);
  EXPECT_EQ(taken, StreamQueue::kMaxQueued);
  EXPECT_FALSE(queue.offer(kPiece.data(), kPiece.size())) << "still full";
  EXPECT_FALSE(queue.resume()) << "no room yet";
  EXPECT_EQ(wakes, 0);

  auto read = queue.next_chunk(time, time.now());
  EXPECT_EQ(read.kind, StreamRead::Kind::kChunk);
  EXPECT_EQ(read.text.size(), taken) << "everything queued, as one chunk";
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(queue.resume());
  EXPECT_FALSE(queue.resume()) << "the pause is lifted once";

  ASSERT_TRUE(queue.offer("a", 1));
  EXPECT_EQ(queue.next_chunk(time, time.now()).text, "a");
  EXPECT_EQ(wakes, 1) << "a worker that was not paused is not woken";
}

// A worker that blocks waits for room, for the reader's end, or for its deadline.
TEST(StreamQueue, BlockedWorkerWaitsForRoomTheReadersEndOrItsDeadline) {
  fake::ManualTime time;
  {
    StreamQueue queue;
    EXPECT_EQ(queue.wait_for_room(), StreamQueue::Room::kRoom);
    while (queue.wait_for_room(std::chrono::steady_clock::now()) == StreamQueue::Room::kRoom)
      queue.push(kPiece);
    std::atomic<bool> waiting = true;
    std::thread worker([&] {
      // Bounded only so that a wake-up that never comes fails the test instead of hanging it.
      EXPECT_EQ(queue.wait_for_room(std::chrono::steady_clock::now() + 10s), StreamQueue::Room::kRoom);
      waiting = false;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(waiting) << "no room before the reader takes";
    const auto taken = std::chrono::steady_clock::now();
    EXPECT_EQ(queue.next_chunk(time, time.now()).text.size(), StreamQueue::kMaxQueued);
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - taken, 5s) << "woken by the reader, not by its deadline";
  }
  {
    StreamQueue queue;
    while (queue.wait_for_room(std::chrono::steady_clock::now()) == StreamQueue::Room::kRoom)
      queue.push(kPiece);
    std::thread worker([&] {
      EXPECT_EQ(queue.wait_for_room(std::chrono::steady_clock::now() + 10s), StreamQueue::Room::kClosed);
    });
    std::this_thread::sleep_for(20ms);
    queue.close();
    worker.join();
    EXPECT_EQ(queue.wait_for_room(), StreamQueue::Room::kClosed) << "and every wait after";
  }
}

// After the end or a failure every read answers the same; a later end or failure changes nothing.
TEST(StreamQueue, FirstEndHoldsForEveryLaterRead) {
  fake::ManualTime time;
  struct Case {
    const char* name;
    bool fail;
    StreamRead::Kind kind;
    const char* text;
  };
  for (const Case& c : {Case{"end", false, StreamRead::Kind::kEnd, ""},
                        Case{"failure", true, StreamRead::Kind::kFailed, "connection reset"}}) {
    SCOPED_TRACE(c.name);
    StreamQueue queue;
    queue.push("tail");
    c.fail ? queue.fail("connection reset") : queue.end();
    queue.fail("later");
    queue.end();
    EXPECT_EQ(queue.next_chunk(time, time.now()).text, "tail") << "bytes before the end come first";
    for (int i = 0; i < 2; ++i) {
      auto read = queue.next_chunk(time, time.now());
      EXPECT_EQ(read.kind, c.kind);
      EXPECT_EQ(read.text, c.text);
    }
  }
}

// A body read whole is bounded even while a paused worker keeps refilling the queue after each wake-up.
TEST(StreamQueue, BodyReadWholeStopsAtItsBound) {
  std::atomic<int> wakes = 0;
  StreamQueue queue([&] { ++wakes; });
  std::atomic<bool> stop = false;
  std::thread worker([&] {
    while (!stop) {
      if (queue.resume() || queue.offer(kPiece.data(), kPiece.size())) continue;
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(queue.read_rest(), "");
  EXPECT_GT(wakes, 0);
  stop = true;
  worker.join();

  StreamQueue whole;
  whole.push(std::string(StreamQueue::kMaxWhole, 'x'));
  whole.end();
  EXPECT_EQ(whole.read_rest().size(), StreamQueue::kMaxWhole) << "a body of just the bound is read";
}

}  // namespace
