/*
 * Assembles the program's built-in configuration and serves its one embedded page. build_context
 * fills names, the compiled-in version, the updater plugin settings, the single Brotli-compressed
 * page and the capability, and throws if that version text is not a semantic version. describe
 * hands the platform a description whose page callback decompresses the page again on each call
 * through embedded_page. parse_semver cuts off build metadata after '+' first, then a pre-release
 * after '-', then reads three dot-separated numbers. context_of returns the context registered
 * with the application and throws when there is none.
 */
#include "config/app_context.h"

#include <brotli/decode.h>

#include <charconv>

#include "config/capability.h"
#include "platform/os/window_icon.h"

namespace config::detail {
extern const std::uint8_t embedded_index_br[];
extern const std::size_t embedded_index_br_size;
extern const char kVersion[];
}  // namespace config::detail

namespace config {

namespace {

// Rejects empty text, leading zeros such as "01", and any text that from_chars does not consume
// whole. A value too big for 64 bits gives an error code, so it fails as well.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Every dot-separated part must be non-empty and made only of ASCII letters, digits or '-'. A
// leading, trailing or doubled dot leaves an empty part and fails. With numeric_no_leading_zero,
// an all-digit part longer than one character may not start with 0: "rc.01" fails, while "rc.0"
// and "0a" pass.
bool valid_identifiers(std::string_view text, bool numeric_no_leading_zero) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') numeric = false;
    }
    if (numeric_no_leading_zero && numeric && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, d1), v.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

AppContext build_context() {
  AppContext context;
  auto& config = context.config;
  config.product_name = "Corvane Tessel";
  config.version = detail::kVersion;
  config.identifier = "app.corvane.tessel";
  config.frontend_folder = "assets";
  config.icon_files = {"icons/icon.ico", "icons/icon.png"};
  config.shipped_programs = {"binaries/node"};

  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array({std::string(kUpdateEndpoint)});
  updater["pubkey"] = std::string(kUpdatePublicKey);
  updater["requireSignedVersion"] = true;
  updater["windows"] = {{"installMode", "passive"}};
  config.plugins["updater"] = std::move(updater);

  context.assets.push_back({"/index.html", detail::embedded_index_br, detail::embedded_index_br_size});
  context.window_icon = platform::os::default_window_icon();

  // The version text is compiled in, so a failed parse can only come from the build, and it stops
  // start-up with logic_error.
  auto version = parse_semver(*config.version);
  if (!version) throw std::logic_error("the built-in version does not parse");
  context.product = {"Corvane Tessel", *version, "",
                     "Corvane Tessel's desktop app: a tray and a window around the Tessel daemon, which runs "
                     "as a Node sidecar",
                     "corvane-tessel"};
  context.capability = build_capability();
  return context;
}

std::optional<std::string> embedded_page(const AppContext& context, std::string_view path) {
  // Every path falls back to the one page, as a single-page front-end expects.
  (void)path;
  if (context.assets.empty()) return std::nullopt;
  const auto& asset = context.assets.front();
  // Decompresses in 4096-byte steps, appending the filled part of the buffer each time and going
  // on while the decoder needs more output. Only SUCCESS returns text, so truncated or corrupt
  // data gives none. The decoder is destroyed before the result is checked.
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = asset.size;
  const std::uint8_t* next_in = asset.data;
  BrotliDecoderResult result;
  do {
    std::uint8_t buffer[4096];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

platform::AppDescription describe(const AppContext& context) {
  platform::AppDescription description;
  // Falls back to the product name when the configuration holds none.
  description.name = context.config.product_name.value_or(context.product.name);
  description.identifier = context.config.identifier;
  description.version = context.config.version;
  description.window_icon = context.window_icon;
  // The lambda captures the context by value, so the page callback does not depend on the caller's
  // context outliving it.
  description.page = [context](std::string_view path) { return embedded_page(context, path); };
  description.capability = context.capability;
  return description;
}

const AppContext& context_of(const platform::App& app) {
  auto context = app.state<AppContext>();
  // Throws when the application's state holds no AppContext, that is, when none was registered at
  // start.
  if (!context) throw std::logic_error("the program's configuration was not registered with the application");
  return *context;
}

}  // namespace config
