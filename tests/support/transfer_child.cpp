// A program file that carries the update-transfer module as the program does, for the tests of the transfers in
// their own process. With TESSEL_TEST_TRANSFER_CHILD set, a process started for a transfer misbehaves as the
// variable names once it has read the request; with TESSEL_TEST_TRANSFER_PID_FILE, it writes its id there first.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/embedded_module.h"
#include "platform/update/transfer_process.h"
#include "platform/update/transfer_protocol.h"

namespace {

constexpr int kSocket = platform::os::kHelperSocketFd;

void send_text(const std::string& text) {
  (void)!::send(kSocket, text.data(), text.size(), MSG_NOSIGNAL);
}

void read_request() {
  unsigned char head[4];
  if (::recv(kSocket, head, 4, MSG_WAITALL) != 4) std::_Exit(70);
  std::uint32_t size = head[0] | head[1] << 8 | head[2] << 16 | std::uint32_t{head[3]} << 24;
  std::string body(size, '\0');
  if (size > 0 && ::recv(kSocket, body.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size)) std::_Exit(70);
}

int misbehave(const std::string& mode) {
  using platform::updater::transfer::frame;
  read_request();
  if (mode == "stop") {
    ::raise(SIGSTOP);
    ::pause();
  } else if (mode == "die") {
    send_text(std::string("\x64\x00\x00\x00", 4) + R"({"kind":)");  // 100 bytes announced, 8 sent
    ::raise(SIGKILL);
  } else if (mode == "exit") {
    return 4;
  } else if (mode == "garbage") {
    send_text(frame("not json"));
  } else if (mode == "oversized") {
    send_text("\xff\xff\xff\x7f");
    ::pause();
  } else if (mode == "huge package") {
    send_text(frame(R"({"kind":"package","size":1099511627776})"));
    ::pause();
  } else if (mode == "short package") {
    send_text(frame(R"({"kind":"package","size":1000})") + "only this");
  } else if (mode == "forged package") {
    send_text(frame(R"({"kind":"package","size":6})") + "forged");
  } else if (mode == "more than its answer") {
    send_text(frame(R"({"kind":"none"})") + "and more");
    ::pause();
  } else if (mode == "silent after its answer") {
    send_text(frame(R"({"kind":"none"})"));
    ::raise(SIGSTOP);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool asked = argc >= 2 && std::strcmp(argv[1], platform::updater::kTransferProcessFlag) == 0;
  if (const char* file = std::getenv("TESSEL_TEST_TRANSFER_PID_FILE"); asked && file) {
    if (FILE* out = std::fopen(file, "w")) {
      std::fprintf(out, "%d", static_cast<int>(::getpid()));
      std::fclose(out);
    }
  }
  if (const char* mode = std::getenv("TESSEL_TEST_TRANSFER_CHILD"); asked && mode && *mode)
    return misbehave(mode);
  if (auto code = platform::updater::run_transfer_process_if_asked(argc, argv)) {
    std::fflush(nullptr);
    std::_Exit(*code);
  }
  std::fprintf(stderr, "usage: %s %s (started by a test)\n", argv[0], platform::updater::kTransferProcessFlag);
  return 64;
}
