#pragma once
// The self-updater: asks release feeds over HTTPS for a newer version, downloads its package into
// memory, verifies the package's minisign signature and installs it. On Linux the package is the new
// program file; on Windows it is an installer (NSIS or MSI) run in the configured install mode.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/formats/url.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/update/update_release.h"

namespace platform::http {
class Client;
}

namespace platform::updater {

struct Settings {
  std::string pubkey;  // Base64 text of a minisign public-key file
  bool require_signed_version = false;
  std::string install_mode = "passive";  // Windows installers only
  std::string current_version;           // the running program's version
};

// Limits that end a stalled request with an error instead of letting it hang, and bound what is
// held in memory: a release document is a few KiB and the package one program file, so an answer
// that declares more, or goes on past its bound, is refused.
struct Limits {
  Duration feed = std::chrono::seconds(30);          // one release document, connecting included
  Duration download = std::chrono::minutes(30);      // the whole package
  Duration stall_window = std::chrono::seconds(60);  // a download that brings fewer than
  std::size_t stall_bytes = 1024;                    // this many bytes in one window has stalled
  std::uint64_t feed_bytes = std::uint64_t{1} << 20;       // 1 MiB
  std::uint64_t package_bytes = std::uint64_t{256} << 20;  // 256 MiB
};

// The updater's network half: the release document and the package, fetched within the limits. What is
// fetched is judged by the updater itself, in the calling process: whether the version is newer, whether the
// package's signature holds. The program runs these transfers in a process of its own (transfer_process.h),
// so that the HTTP library never loads into it; tests run them in their own process.
class Transfers {
 public:
  virtual ~Transfers() = default;
  // Asks the endpoints in order for a release document for this system: the first usable one, or none when
  // an endpoint answers "204 No Content" first. An error naming each endpoint's failure when none gives one.
  virtual Result<std::optional<Release>> fetch_release(const std::vector<std::string>& endpoints,
                                                       const Limits& limits) = 0;
  // The whole package at `url`; the error texts begin "couldn't download the update: ".
  virtual Result<std::vector<std::uint8_t>> fetch_package(const std::string& url, const Limits& limits) = 0;
};

// The transfers in this process, on `client` (which verifies certificates and host names, and never
// follows a redirect).
std::shared_ptr<Transfers> client_transfers(std::shared_ptr<http::Client> client);

// How the updater reaches its feeds: the limits above, and the transfers that do it.
struct Transport {
  Limits limits;
  std::shared_ptr<Transfers> transfers;
};

// An update a feed offered; what is needed to download, verify and install it.
struct Update {
  std::string version;  // as the feed announced it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;  // Base64 text of the minisign signature file
  Settings settings;
  bool relaunch = false;  // start the program again after installing
};

class Updater {
 public:
  // Fails unless every endpoint uses https, and for an empty list or a transport without transfers.
  static Result<Updater> build(Settings settings, std::vector<platform::url::Url> endpoints,
                               const Transport& transport);

  // Asks the endpoints in order; none when the first usable answer offers nothing newer (or is "204
  // No Content"). An error when no endpoint gives a usable release document.
  Result<std::optional<Update>> check();
  // The whole package, its signature verified against the public key (and, when required, the
  // version named in the signature's trusted comment).
  Result<std::vector<std::uint8_t>> download(const Update& update);

 private:
  Updater() = default;
  Settings settings_;
  std::vector<std::string> endpoints_;
  Limits limits_;
  std::shared_ptr<Transfers> transfers_;
};

// Checks `package` against the signature of `update` (exposed for tests of the rules).
Status verify_package(const Update& update, std::span<const std::uint8_t> package);

// Whether `package` is something this system can install. On Linux it must be a program for this
// machine: its ELF header (format, class, byte order, machine) equal to the running program's. On
// Windows it must be an installer.
Status check_package(std::span<const std::uint8_t> package);

struct InstallTarget {
  std::filesystem::path executable;    // the running program file
  std::vector<std::string> arguments;  // the current run's, without the program name
};

// Replaces the program file with the package (atomically, beside it). With `update.relaunch`, the
// new program is started with `target.arguments` as soon as this process has ended; the caller ends
// the process after a success. On failure nothing was replaced and nothing will start.
Status install(const Update& update, std::span<const std::uint8_t> package, const InstallTarget& target);

// The current run's command-line arguments, without the program name.
std::vector<std::string> current_arguments();

}  // namespace platform::updater
