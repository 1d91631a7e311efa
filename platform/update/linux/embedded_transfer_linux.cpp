// The update-transfer process's start in the program file: the program file carries the transfer module (the
// only part on the HTTP library) inside itself; started as the update-transfer process, it loads the module
// from memory (os/embedded_module.h) and answers the program's one request.

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os/embedded_module.h"
#include "platform/update/transfer_process.h"

extern "C" const unsigned char tessel_update_module_start[];
extern "C" const unsigned char tessel_update_module_end[];

namespace platform::updater {

namespace {

constexpr char kEntry[] = "tessel_update_transfer";
using Entry = int (*)(int socket);
// Exit codes before the module runs: not started by the program; the module could not be loaded.
constexpr int kNotStartedByTheProgram = 2;
constexpr int kNoModule = 4;

int fail(int code, const std::string& what) {
  std::fprintf(stderr, "update transfer: %s\n", what.c_str());
  return code;
}

}  // namespace

std::optional<int> run_transfer_process_if_asked(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kTransferProcessFlag) != 0) return std::nullopt;
  if (!os::enter_helper_process(os::kHelperSocketFd))
    return fail(kNotStartedByTheProgram, std::string(kTransferProcessFlag) + " is for the program's own use");
  auto loaded =
      os::load_embedded_module({tessel_update_module_start, tessel_update_module_end}, "tessel-update", kEntry);
  if (!loaded) return fail(kNoModule, "couldn't load the update transfer: " + loaded.error());
  return reinterpret_cast<Entry>(*loaded)(os::kHelperSocketFd);
}

}  // namespace platform::updater
