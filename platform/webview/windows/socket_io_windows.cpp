// The channel on Windows: one end of a byte-mode named pipe opened for overlapped I/O (an anonymous pipe
// can't wait with a deadline). Every call uses an overlapped structure and an event of its own, so a
// reader may wait while another thread writes. A wait for data is a read of no bytes, which the pipe
// completes once data or the other end's close is there.

#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/webview/socket_io.h"

namespace platform::webview {

namespace {

HANDLE handle_of(Channel::Native native) {
  return reinterpret_cast<HANDLE>(native);
}

// Milliseconds from now to `deadline` for a wait: 0 once it has passed.
DWORD wait_timeout(std::optional<TimePoint> deadline) {
  if (!deadline) return INFINITE;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
}

bool is_closed_error(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA ||
         error == ERROR_INVALID_HANDLE || error == ERROR_OPERATION_ABORTED;
}

// One overlapped call: its event, closed with it.
struct Pending {
  OVERLAPPED overlapped{};
  Pending() { overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Pending() {
    if (overlapped.hEvent) ::CloseHandle(overlapped.hEvent);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  bool ok() const { return overlapped.hEvent != nullptr; }

  // Waits for the call started on `pipe` until `timeout`, cancelling it then. Whether it completed, and
  // how many bytes it moved (also when it was cancelled half-way).
  bool finish(HANDLE pipe, DWORD timeout, DWORD& moved, DWORD& error) {
    error = 0;
    if (::WaitForSingleObject(overlapped.hEvent, timeout) != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe, &overlapped);
      ::GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
      error = ERROR_TIMEOUT;
      return false;
    }
    if (!::GetOverlappedResult(pipe, &overlapped, &moved, FALSE)) {
      error = ::GetLastError();
      return false;
    }
    return true;
  }
};

// Bytes waiting in the pipe; none when the other end has closed (and nothing is left) or it failed.
std::optional<DWORD> available(HANDLE pipe) {
  DWORD bytes = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &bytes, nullptr)) return std::nullopt;
  return bytes;
}

}  // namespace

Channel::~Channel() {
  ::CloseHandle(handle_of(native_));
}

Written Channel::write_all(std::string_view bytes, TimePoint deadline) const {
  HANDLE pipe = handle_of(native_);
  while (!bytes.empty()) {
    Pending call;
    if (!call.ok()) return Written::kClosed;
    DWORD chunk = bytes.size() > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(bytes.size());
    DWORD moved = 0, error = 0;
    if (!::WriteFile(pipe, bytes.data(), chunk, nullptr, &call.overlapped)) {
      error = ::GetLastError();
      if (error != ERROR_IO_PENDING) return Written::kClosed;
    }
    // A write to a pipe completes once the reader has taken what does not fit its buffer.
    if (!call.finish(pipe, wait_timeout(deadline), moved, error)) {
      return error == ERROR_TIMEOUT ? Written::kTimedOut : Written::kClosed;
    }
    bytes.remove_prefix(moved);
    if (moved == 0 && std::chrono::steady_clock::now() >= deadline) return Written::kTimedOut;
  }
  return Written::kAll;
}

Channel::Waited Channel::wait_readable(std::optional<TimePoint> deadline) const {
  HANDLE pipe = handle_of(native_);
  for (;;) {
    auto bytes = available(pipe);
    if (!bytes || *bytes > 0) return Waited::kReadable;  // data, or the end for a read to see
    Pending call;
    if (!call.ok()) return Waited::kFailed;
    char none = 0;
    DWORD moved = 0, error = 0;
    if (!::ReadFile(pipe, &none, 0, nullptr, &call.overlapped)) {
      error = ::GetLastError();
      if (is_closed_error(error)) return Waited::kReadable;
      if (error != ERROR_IO_PENDING) return Waited::kFailed;
    }
    DWORD timeout = wait_timeout(deadline);
    bool done = call.finish(pipe, timeout, moved, error);
    if (!done && error == ERROR_TIMEOUT) return Waited::kTimedOut;
    if (!done) return is_closed_error(error) ? Waited::kReadable : Waited::kFailed;
    bytes = available(pipe);
    if (!bytes || *bytes > 0) return Waited::kReadable;
    // Some systems complete an empty read at once: then the pipe is looked at again shortly.
    if (timeout == 0) return Waited::kTimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout < 5 ? timeout : 5));
  }
}

Channel::Got Channel::read_some(char* buffer, std::size_t size) const {
  HANDLE pipe = handle_of(native_);
  auto bytes = available(pipe);
  if (!bytes) return {Got::kClosed};
  if (*bytes == 0 || size == 0) return {Got::kNothingYet};
  Pending call;
  if (!call.ok()) return {Got::kClosed};
  DWORD want = *bytes < size ? *bytes : static_cast<DWORD>(size < (DWORD{1} << 30) ? size : (DWORD{1} << 30));
  DWORD moved = 0, error = 0;
  if (!::ReadFile(pipe, buffer, want, nullptr, &call.overlapped)) {
    error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return {Got::kClosed};
  }
  // The bytes are there: this completes at once.
  if (!call.finish(pipe, INFINITE, moved, error)) return {Got::kClosed};
  if (moved == 0) return {Got::kNothingYet};
  return {Got::kBytes, moved};
}

}  // namespace platform::webview
