#pragma once
// The built-in configuration: everything the program knows about the application, compiled in and
// assembled once at start; the platform sees only its description (describe). Nothing here reads a file or
// the environment.

#include <cstdint>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/webview/permissions.h"

namespace config {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // without the leading "-"
  std::string build;        // without the leading "+"
  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

// Semantic-version text to its parts; none when the text is not a version.
std::optional<SemVer> parse_semver(std::string_view text);

struct AppConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::string frontend_folder;
  std::vector<std::string> icon_files;
  std::vector<std::string> shipped_programs;
  std::map<std::string, nlohmann::json> plugins;
};

struct ProductInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct EmbeddedAsset {
  std::string path;
  const std::uint8_t* data = nullptr;  // Brotli-compressed bytes
  std::size_t size = 0;
};

struct AppContext {
  AppConfig config;
  ProductInfo product;
  std::optional<platform::Image> window_icon;  // for windows created without an icon of their own
  std::vector<EmbeddedAsset> assets;           // by path; exactly one
  platform::webview::Capability capability;
};

// Deployment settings of the update feed: the feed address and the minisign public key.
inline constexpr std::string_view kUpdateEndpoint = "https://updates.corvane.example/tessel/stable/latest.json";
extern const std::string_view kUpdatePublicKey;

AppContext build_context();

// The application as the platform sees it: its names, version, window icon, page and capability.
platform::AppDescription describe(const AppContext& context);

// The configuration the program registered as the application's shared state (app.manage) at start.
const AppContext& context_of(const platform::App& app);

// The embedded page, decompressed, for any path at the program's own origin.
std::optional<std::string> embedded_page(const AppContext& context, std::string_view path);

}  // namespace config
