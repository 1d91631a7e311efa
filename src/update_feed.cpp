/*
 * Works out which feed addresses the self-updater asks, using the "updater" plugin settings and
 * two environment variables. update_endpoints prefers the override variable's single feed and
 * appends "/latest.json" to it. Without an override, it takes the string entries of the configured
 * "endpoints" array, moves those ending in "/stable/latest.json" to the channel read from the
 * environment, and parses every text as a URL. updater_configured uses the same sources to decide
 * whether updates run at all.
 */
#include "src/update_feed.h"

#include <cstdlib>

#include "config/app_context.h"
#include "platform/formats/utf8.h"
#include "src/text.h"

namespace tessel::updates {

namespace {

constexpr std::string_view kStableSuffix = "/stable/latest.json";

std::optional<std::string_view> read_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !platform::utf8::is_valid(value)) return std::nullopt;
  return std::string_view(value);
}

const nlohmann::json* configured_endpoints(platform::App& app) {
  const auto* updater = updater_settings_object(app);
  if (!updater) return nullptr;
  auto endpoints = updater->find("endpoints");
  // A missing or non-array "endpoints" gives none; non-string entries are kept here and are
  // dropped only by update_endpoints.
  if (endpoints == updater->end() || !endpoints->is_array()) return nullptr;
  return &*endpoints;
}

}  // namespace

const nlohmann::json* updater_settings_object(platform::App& app) {
  const auto& plugins = config::context_of(app).config.plugins;
  auto updater = plugins.find("updater");
  if (updater == plugins.end() || !updater->second.is_object()) return nullptr;
  return &updater->second;
}

std::optional<std::string> update_url_override(std::string_view variable) {
  auto value = read_env(variable);
  if (!value) return std::nullopt;
  auto text = trim_unicode_whitespace(*value);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> channel_from(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (text.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // ASCII letters are lower-cased by hand, and any other non-alphanumeric ASCII byte rejects
      // the whole channel: " Beta2 " gives "beta2", while "be-ta" gives none.
      char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      bool alnum = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
      if (!alnum) return std::nullopt;
      out += lower;
      ++i;
      continue;
    }
    // Of all non-ASCII characters only KELVIN SIGN (U+212A) lower-cases to ASCII ("k"); every other
    // one stays outside ASCII under the full mapping, which makes the channel unusable.
    if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 3;
      continue;
    }
    return std::nullopt;
  }
  return out;
}

std::string update_channel() {
  auto value = read_env(kChannelVariable);
  if (!value) return "stable";
  return channel_from(*value).value_or("stable");
}

std::string endpoint_for_channel(std::string_view endpoint, std::string_view channel) {
  // With channel "beta", ".../app/stable/latest.json" becomes ".../app/beta/latest.json"; an
  // endpoint without that suffix keeps its address on every channel.
  if (channel != "stable" && endpoint.ends_with(kStableSuffix)) {
    auto prefix = endpoint.substr(0, endpoint.size() - kStableSuffix.size());
    return std::string(prefix) + "/" + std::string(channel) + "/latest.json";
  }
  return std::string(endpoint);
}

std::vector<std::string> channel_endpoints(const std::vector<std::string>& endpoints,
                                           std::string_view channel) {
  std::vector<std::string> out;
  out.reserve(endpoints.size());
  for (const auto& endpoint : endpoints) out.push_back(endpoint_for_channel(endpoint, channel));
  return out;
}

platform::Result<std::vector<platform::url::Url>> parse_endpoints(const std::vector<std::string>& endpoints) {
  std::vector<platform::url::Url> urls;
  urls.reserve(endpoints.size());
  for (const auto& text : endpoints) {
    auto url = platform::url::parse(text);
    // Parsing stops at the first bad text, so one malformed entry leaves no endpoints at all.
    if (!url) return platform::err(text + ": " + url.error());
    urls.push_back(std::move(*url));
  }
  return urls;
}

bool updater_configured(platform::App& app, std::string_view variable) {
  // An empty "endpoints" array counts as unconfigured unless the override variable is set.
  if (auto endpoints = configured_endpoints(app); endpoints && !endpoints->empty()) return true;
  return update_url_override(variable).has_value();
}

platform::Result<std::vector<platform::url::Url>> update_endpoints(platform::App& app,
                                                                   std::string_view variable) {
  std::vector<std::string> texts;
  if (auto override_value = update_url_override(variable)) {
    // The override replaces the configured endpoints entirely and is not moved to the channel.
    texts.push_back(*override_value + "/latest.json");
  } else {
    if (auto endpoints = configured_endpoints(app)) {
      for (const auto& element : *endpoints) {
        if (element.is_string()) texts.push_back(element.get<std::string>());
      }
    }
    texts = channel_endpoints(texts, update_channel());
  }
  return parse_endpoints(texts);
}

}  // namespace tessel::updates
