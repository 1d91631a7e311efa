#pragma once
// Decoder for the body of the daemon's event stream: cuts it into server-sent events.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

struct SseEvent {
  std::string event;
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

// One per opened stream, fed with every chunk in order. Each byte is looked at once when it arrives,
// so feeding a large block one byte at a time stays linear; text is decoded once per complete block.
class SseDecoder {
 public:
  // Longest block (bytes before its blank line, carriage returns not counted) a stream may send. The
  // daemon's state events are a few kilobytes; a stream that goes past 4 MiB without a blank line is
  // broken, and keeping it would let it grow without end.
  static constexpr std::size_t kMaxPending = std::size_t{4} << 20;

  // The events completed by this chunk, in stream order.
  std::vector<SseEvent> feed(std::string_view chunk) {
    // A byte inside a block that completes nothing is the commonest small case: kept inline.
    if (chunk.size() == 1 && chunk[0] != '\n' && !pending_.empty() && pending_.size() < kMaxPending) {
      if (chunk[0] != '\r') {
        pending_.push_back(chunk[0]);
        scanned_ = pending_.size();
      }
      return {};
    }
    return feed_chunk(chunk);
  }
  // True once a block went past kMaxPending: from then on feed drops its input and returns nothing.
  bool overflowed() const { return overflowed_; }

 private:
  std::vector<SseEvent> feed_chunk(std::string_view chunk);
  std::size_t cut_blocks(std::string_view data, std::vector<SseEvent>& events);
  std::string_view pending_view() const { return {pending_.data(), pending_.size()}; }
  void check_pending();
  void overflow();

  std::vector<char> pending_;  // bytes of the incomplete block, carriage returns dropped
  std::size_t scanned_ = 0;    // pending_ before this offset holds no blank line
  bool overflowed_ = false;
};

}  // namespace tessel
