#include "platform/update/updater.h"

#include "platform/net/curl/curl_client.h"
#include "platform/net/http.h"
#include "platform/update/minisign.h"

namespace platform::updater {

namespace {

constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

std::string status_text(long status) {
  std::string text = std::to_string(status);
  if (auto phrase = http::reason_phrase(status); !phrase.empty()) text += " " + std::string(phrase);
  return text;
}

bool success(long status) {
  return status >= 200 && status < 300;
}

std::string seconds_text(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// A bound for messages: whole MiB or KiB when it is one, else bytes.
std::string size_text(std::uint64_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Appends the whole body of `stream` (`what` in messages) to `out`, holding no more than `limit`
// bytes: a longer declared length is refused before the body is read, and reading stops as soon as
// the body grows past the bound. With `watch_stall`, a window that brings too few bytes ends it too.
template <class Bytes>
Status read_body(http::Stream& stream, Bytes& out, std::string_view what, std::uint64_t limit,
                 const Limits& limits, bool watch_stall) {
  if (auto declared = stream.declared_length()) {
    if (*declared > limit) {
      return err(std::string(what) + " declares " + std::to_string(*declared) + " bytes, more than the " +
                 size_text(limit) + " allowed");
    }
    out.reserve(out.size() + *declared);
  }
  RealTime time;
  auto window_start = time.now();
  std::size_t window_bytes = 0;
  while (true) {
    auto read = stream.next_chunk(time, window_start + limits.stall_window);
    if (read.kind == http::StreamRead::Kind::kEnd) return {};
    if (read.kind == http::StreamRead::Kind::kFailed) return err(std::move(read.text));
    if (read.kind == http::StreamRead::Kind::kChunk) {
      if (read.text.size() > limit - out.size())
        return err(std::string(what) + " is longer than the " + size_text(limit) + " allowed");
      out.insert(out.end(), read.text.begin(), read.text.end());
      window_bytes += read.text.size();
    }
    if (time.now() >= window_start + limits.stall_window) {
      if (watch_stall && window_bytes < limits.stall_bytes) {
        return err("fewer than " + std::to_string(limits.stall_bytes) + " bytes arrived in " +
                   seconds_text(limits.stall_window));
      }
      window_start = time.now();
      window_bytes = 0;
    }
  }
}

// The feed may write "v0.1.7" where the signature says "0.1.7".
std::string_view without_v(std::string_view version) {
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return version;
}

}  // namespace

Result<Updater> Updater::build(Settings settings, std::vector<platform::url::Url> endpoints,
                               const Transport& transport) {
  for (const auto& endpoint : endpoints) {
    if (endpoint.scheme() != "https") return err(std::string(kInsecureEndpoint));
  }
  if (endpoints.empty()) return err("no update endpoint is configured");
  if (!parse_version(settings.current_version))
    return err("the running version \"" + settings.current_version + "\" is not a semantic version");
  Updater updater;
  updater.settings_ = std::move(settings);
  for (const auto& endpoint : endpoints) updater.endpoints_.push_back(endpoint.href());
  updater.limits_ = transport.limits;
  http::ClientOptions options;
  options.extra_ca_file = transport.extra_ca_file;
  updater.client_ = http::curl_client(options);
  return updater;
}

Result<std::optional<Update>> Updater::check() {
  auto running = parse_version(settings_.current_version);
  RealTime time;
  std::string failures;
  for (const auto& endpoint : endpoints_) {
    http::Request request;
    request.url = endpoint;
    request.headers = {{"Accept", "application/json"}};
    request.timeout = limits_.feed;
    auto response = client_->open(request, time);
    std::string failure;
    std::string body;
    if (!response) {
      failure = response.error();
    } else if ((*response)->status() == 204) {
      return std::optional<Update>();
    } else if (!success((*response)->status())) {
      failure = "the feed answered " + status_text((*response)->status());
    } else if (auto read = read_body(**response, body, "the release document", limits_.feed_bytes, limits_,
                                     /*watch_stall=*/false);
               !read) {
      failure = read.error();
    } else if (auto release = read_release(body, current_target()); !release) {
      failure = release.error();
    } else {
      // read_release accepted the version, so it parses.
      if (compare(*parse_version(release->version), *running) <= 0) return std::optional<Update>();
      Update update{release->version, release->notes, release->pub_date, release->url, release->signature,
                    settings_,        false};
      return std::optional<Update>(std::move(update));
    }
    if (!failures.empty()) failures += "; ";
    failures += endpoint + ": " + failure;
  }
  return err("no update endpoint gave a release document: " + failures);
}

Result<std::vector<std::uint8_t>> Updater::download(const Update& update) {
  RealTime time;
  http::Request request;
  request.url = update.download_url;
  request.timeout = limits_.download;
  auto stream = client_->open(request, time);
  if (!stream) return err("couldn't download the update: " + stream.error());
  if (!success((*stream)->status()))
    return err("couldn't download the update: the server answered " + status_text((*stream)->status()));
  std::vector<std::uint8_t> package;
  if (auto read = read_body(**stream, package, "the package", limits_.package_bytes, limits_,
                            /*watch_stall=*/true);
      !read) {
    return err("couldn't download the update: " + read.error());
  }
  if (auto verified = verify_package(update, package); !verified) return std::move(verified).take_error();
  // Signed is not enough: the same key signs every system's package, and a package for another one
  // would replace this program with one that cannot start.
  if (auto fits = check_package(package); !fits) return std::move(fits).take_error();
  return package;
}

Status verify_package(const Update& update, std::span<const std::uint8_t> package) {
  auto key_file = minisign::decode_base64(update.settings.pubkey);
  if (!key_file) return err("the updater's public key is not valid Base64");
  auto key = minisign::parse_public_key(*key_file);
  if (!key) return err("the updater's public key is not valid: " + key.error());
  auto signature_file = minisign::decode_base64(update.signature);
  if (!signature_file) return err("the update signature is not valid Base64");
  auto signature = minisign::parse_signature(*signature_file);
  if (!signature) return err("the update signature is not valid: " + signature.error());
  if (auto verified = minisign::verify(*key, *signature, package); !verified)
    return err("the update signature could not be verified: " + verified.error());
  if (update.settings.require_signed_version) {
    auto signed_version = minisign::signed_version(signature->trusted_comment);
    if (!signed_version) {
      return err(
          "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
          "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
    }
    if (without_v(*signed_version) != without_v(update.version)) {
      return err(
          "The update was signed for version " + *signed_version +
          " but the update endpoint announced version " + update.version +
          ". The endpoint response may have been tampered with to force installing a different release.");
    }
  }
  return {};
}

}  // namespace platform::updater
