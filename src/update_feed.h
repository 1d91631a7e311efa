#pragma once
// Which feeds the self-updater asks: the configured endpoints moved to the release channel, or the
// override variable's one feed. Read afresh at every call; nothing is cached.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/formats/url.h"
#include "platform/result.h"

namespace tessel::updates {

inline constexpr std::string_view kUpdateUrlVariable = "CORVANE_DESKTOP_UPDATE_URL";
inline constexpr std::string_view kChannelVariable = "CORVANE_UPDATE_CHANNEL";

// The override variable's value: trimmed of Unicode white space, every trailing "/" removed; none
// when unset, not valid UTF-8 or empty.
std::optional<std::string> update_url_override(std::string_view variable);
// The release channel: ASCII letters and digits after trimming and lower-casing, else "stable".
std::string update_channel();
// An endpoint ending in "/stable/latest.json" moved to `channel`; anything else unchanged.
std::string endpoint_for_channel(std::string_view endpoint, std::string_view channel);
std::vector<std::string> channel_endpoints(const std::vector<std::string>& endpoints,
                                           std::string_view channel);
// Absolute URLs, or "{text}: {parse failure}" for the first text that does not parse.
platform::Result<std::vector<platform::url::Url>> parse_endpoints(const std::vector<std::string>& endpoints);

// The updater's settings object of the built-in configuration; none when it is missing or no object.
const nlohmann::json* updater_settings_object(platform::App& app);
bool updater_configured(platform::App& app, std::string_view variable);
platform::Result<std::vector<platform::url::Url>> update_endpoints(platform::App& app,
                                                                   std::string_view variable);

// The lower-cased channel text when `text` makes a valid channel (exposed for tests).
std::optional<std::string> channel_from(std::string_view text);

}  // namespace tessel::updates
