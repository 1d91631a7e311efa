/*
 * Builds an Updater from settings, endpoints and a transport, then runs its two steps. check asks
 * the Transfers for a release and turns it into an Update only when that version ranks above the
 * running one. download fetches the package and returns it only when verify_package and
 * check_package both accept it. verify_package decodes the configured public key and the update's
 * signature, verifies the package bytes, and, when require_signed_version is set, compares the
 * version in the signature's trusted comment with the announced one. The Update that check returns
 * carries the Settings that verify_package reads.
 */
#include "platform/update/updater.h"

#include "platform/update/minisign.h"

namespace platform::updater {

namespace {

constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

// The feed may write "v0.1.7" where the signature says "0.1.7".
std::string_view without_v(std::string_view version) {
  // Strips only one lowercase "v", so "v0.1.7" matches "0.1.7" but "V0.1.7" does not.
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return version;
}

}  // namespace

Result<Updater> Updater::build(Settings settings, std::vector<platform::url::Url> endpoints,
                               const Transport& transport) {
  // The https check runs before the empty-list check, and one insecure endpoint fails the whole
  // build.
  for (const auto& endpoint : endpoints) {
    if (endpoint.scheme() != "https") return err(std::string(kInsecureEndpoint));
  }
  if (endpoints.empty()) return err("no update endpoint is configured");
  // Parsed here so that check can dereference the running version's parse result without testing
  // it.
  if (!parse_version(settings.current_version))
    return err("the running version \"" + settings.current_version + "\" is not a semantic version");
  if (!transport.transfers) return err("this program has no way to reach its update feeds");
  Updater updater;
  updater.settings_ = std::move(settings);
  // Endpoints are kept as href text in the given order, because fetch_release asks them in that
  // order.
  for (const auto& endpoint : endpoints) updater.endpoints_.push_back(endpoint.href());
  updater.limits_ = transport.limits;
  updater.transfers_ = transport.transfers;
  return updater;
}

Result<std::optional<Update>> Updater::check() {
  auto running = parse_version(settings_.current_version);
  auto release = transfers_->fetch_release(endpoints_, limits_);
  if (!release) return std::move(release).take_error();
  // An empty release (for example "204 No Content") means nothing is offered, which is not an
  // error.
  if (!*release) return std::optional<Update>();
  auto announced = parse_version((*release)->version);
  if (!announced) return err("the release document's version \"" + (*release)->version + "\" is not a semantic version");
  // Equal versions give no update. Running 1.2.0 with announced 1.2.0-rc.1 gives none, while
  // announced 1.2.1 gives an update. A difference in build metadata alone gives none.
  if (compare(*announced, *running) <= 0) return std::optional<Update>();
  auto& r = **release;
  // Relaunch starts false, and the settings are copied so the Update can be verified on its own.
  return std::optional<Update>(Update{std::move(r.version), std::move(r.notes), std::move(r.pub_date),
                                      std::move(r.url), std::move(r.signature), settings_, false});
}

Result<std::vector<std::uint8_t>> Updater::download(const Update& update) {
  auto package = transfers_->fetch_package(update.download_url, limits_);
  // A transfer error is passed on unchanged.
  if (!package) return package;
  // Checked here, on the bytes this process holds, whichever process fetched them.
  if (auto verified = verify_package(update, *package); !verified) return std::move(verified).take_error();
  // Signed is not enough: the same key signs every system's package, and a package for another one
  // would replace this program with one that cannot start.
  if (auto fits = check_package(*package); !fits) return std::move(fits).take_error();
  return package;
}

Status verify_package(const Update& update, std::span<const std::uint8_t> package) {
  // Each decoding step fails with its own message before any verification is attempted.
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
    // Example: trusted comment "v0.1.7" and announced "0.1.7" match; "0.1.6" against "0.1.7" is
    // refused.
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
