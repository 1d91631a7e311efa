#pragma once
// The update transfers in a short-lived process of their own: the program file started again with a private
// flag, which loads the transfer module (the HTTP client and its library, carried inside the program file)
// and answers one request, so that the program in the tray never maps the HTTP library. The program bounds
// the process: the request's own limits and a margin for its start, then it is killed.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/http.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/update/updater.h"

namespace platform::updater {

// The argument that makes a start of the program file the update-transfer process.
inline constexpr char kTransferProcessFlag[] = "--tessel-update-transfer";

struct TransferProcess {
  // The program file to start: the running image (even after an update has replaced the file on disk);
  // tests start one of their own.
  std::string program = "/proc/self/exe";
  // Beyond the request's own limits: the process's start, loading its module, and the answer's way back.
  Duration margin = std::chrono::seconds(10);
  // Trusted besides the system's store by the process's client; tests trust their own server's.
  std::optional<std::string> extra_ca_file;
};

// Transfers that each start a process (run on a thread that outlives the call: the process ends with the
// thread that started it). Failures of the process itself are errors: it could not start, did not answer
// within its bound, ended before it answered, or answered what can't be read or more than the limits allow.
std::shared_ptr<Transfers> process_transfers(TransferProcess process = {});

// The process's side of one exchange on `socket`: reads the request, runs it on the transfers `make` gives
// for the request's client options, and writes the answer. An error when the request can't be read or the
// answer can't be written.
using MakeTransfers = std::function<std::shared_ptr<Transfers>(const http::ClientOptions& options)>;
Status serve_transfer(int socket, const MakeTransfers& make);

// First thing in the entry point of a program file that carries the transfer module: when this process was
// started as the update-transfer process, answers its request and gives its exit code; none for any other
// start. Defined by the library that carries the module (tessel_update_embedded).
std::optional<int> run_transfer_process_if_asked(int argc, char** argv);

}  // namespace platform::updater
