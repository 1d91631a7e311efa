#pragma once
// The channel between the program and its web-view process, one end of it as either side holds it. It is
// non-blocking: a write waits for room only until its deadline, so a peer that stops reading never holds a
// writer for ever, and a reader waits for data until a deadline of its own. Each OS implements it in
// <os>/socket_io_<os>.cpp (on Linux, a socket descriptor).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/runtime.h"

namespace platform::webview {

enum class Written { kAll, kTimedOut, kClosed };

class Channel {
 public:
  // The OS's own name for an end: a file descriptor on Linux.
  using Native = std::intptr_t;

  // Takes `native` over: it is closed with this object.
  explicit Channel(Native native) : native_(native) {}
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // For an event loop that watches the end for data to read.
  Native native() const { return native_; }

  // Safe to call from several threads at once only when they take turns (a frame must not interleave).
  Written write_all(std::string_view bytes, TimePoint deadline) const;

  enum class Waited { kReadable, kTimedOut, kFailed };
  // Until there is something to read or the other end has closed (a read then says which), at most until
  // `deadline` (none: without bound). It may also wake early, as when a signal interrupts it: a read then
  // finds nothing yet.
  Waited wait_readable(std::optional<TimePoint> deadline) const;

  struct Got {
    enum Kind { kBytes, kNothingYet, kClosed } kind;
    std::size_t size = 0;  // with kBytes
  };
  // Reads what has arrived, up to `size` bytes, without waiting.
  Got read_some(char* buffer, std::size_t size) const;

 private:
  Native native_;
};

}  // namespace platform::webview
