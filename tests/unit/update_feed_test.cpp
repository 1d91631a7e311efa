// Feed selection: the override variable, the channel variable and the configured endpoints.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/app_context.h"
#include "platform/fake/fake_app.h"
#include "src/update_feed.h"
#include "tests/support/scoped_env.h"

namespace tessel::updates {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Passed by name to update_url_override, updater_configured and update_endpoints, so these
// functions read whichever variable the caller names rather than a fixed one.
constexpr const char* kOverride = "CORVANE_DESKTOP_UPDATE_URL";
// Never passed to a function: update_channel and update_endpoints are called with no channel name,
// yet the tests set this variable and see its effect, so they read it themselves.
constexpr const char* kChannel = "CORVANE_UPDATE_CHANNEL";

using tessel::testing::ScopedEnv;

// Starts from the built-in context and then replaces or erases its "updater" plugin entry, so
// std::nullopt gives an app with no updater at all rather than the default one. Each app gets its
// own manual clock.
std::unique_ptr<platform::fake::FakeApp> app_with(std::optional<nlohmann::json> updater) {
  auto context = config::build_context();
  if (updater) {
    context.config.plugins["updater"] = *updater;
  } else {
    context.config.plugins.erase("updater");
  }
  return std::make_unique<platform::fake::FakeApp>(std::make_shared<platform::fake::ManualTime>(),
                                                   std::move(context));
}

// Wraps the list as {"endpoints": [...]}, the shape of the updater entry that update_endpoints
// reads.
std::unique_ptr<platform::fake::FakeApp> app_with_endpoints(nlohmann::json endpoints) {
  return app_with(nlohmann::json{{"endpoints", std::move(endpoints)}});
}

// Turns parsed URLs into their serialized text so the gmock matchers can compare plain strings.
std::vector<std::string> hrefs(const std::vector<platform::url::Url>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.push_back(u.href());
  return out;
}

struct OverrideCase {
  const char* name;
  std::optional<std::string> value;
  std::optional<std::string> expected;
};

TEST(UpdateUrlOverride, TrimsWhiteSpaceThenEveryTrailingSlash) {
  const OverrideCase cases[] = {
      {"unset", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"blanks and three slashes", "  https://feed.example/x///  ", "https://feed.example/x"},
      {"only a slash", "/", std::nullopt},
      {"only slashes", "///", std::nullopt},
      {"only white space", " \t\n\u00A0\u3000", std::nullopt},
      {"slash blank slash keeps the blank", "https://feed.example/x/ /", "https://feed.example/x/ "},
      {"unicode white space", "\u2003https://feed.example\u2028", "https://feed.example"},
      {"not valid UTF-8 counts as unset", "https://feed.example/\xff", std::nullopt},
      {"bare word", "feeds", "feeds"},
  };
  for (const auto& c : cases) {
    // Each case sets the variable anew, and std::nullopt leaves it unset.
    ScopedEnv env(kOverride, c.value);
    EXPECT_EQ(update_url_override(kOverride), c.expected) << c.name;
  }
}

struct ChannelCase {
  std::optional<std::string> value;
  std::string expected;
};

TEST(UpdateChannel, LowerCasedAsciiLettersAndDigitsElseStable) {
  const ChannelCase cases[] = {
      {std::nullopt, "stable"}, {"", "stable"},
      {"   ", "stable"},        {" StAbLe ", "stable"},
      {"BETA", "beta"},         {" Beta\t", "beta"},
      {"nightly2", "nightly2"}, {"beta-2", "stable"},
      {"beta_2", "stable"},     {"be ta", "stable"},
      {"b\u00E9ta", "stable"},  {"\u0130nsider", "stable"},  // lower-cases to "i" and a combining dot
      {"\u212Aey", "key"},                                   // KELVIN SIGN lower-cases to "k"
      {"beta\xff", "stable"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kChannel, c.value);
    EXPECT_EQ(update_channel(), c.expected) << c.value.value_or("(unset)");
  }
}

struct ChannelEndpointCase {
  std::string endpoint;
  std::string channel;
  std::string expected;
};

// Only a text ending exactly in "/stable/latest.json" has "stable" swapped for the channel. The
// match is case-sensitive and must reach the very end, so "Stable", a query string, a missing
// leading slash and the empty text all come back unchanged.
TEST(EndpointForChannel, RewritesOnlyTheExactStableSuffix) {
  const ChannelEndpointCase cases[] = {
      {"https://cdn.example/tessel/stable/latest.json", "beta",
       "https://cdn.example/tessel/beta/latest.json"},
      {"https://cdn.example/tessel/stable/latest.json", "stable",
       "https://cdn.example/tessel/stable/latest.json"},
      {"https://cdn.example/tessel/Stable/latest.json", "beta",
       "https://cdn.example/tessel/Stable/latest.json"},
      {"https://cdn.example/tessel/stable/latest.json?x=1", "beta",
       "https://cdn.example/tessel/stable/latest.json?x=1"},
      {"/stable/latest.json", "beta", "/beta/latest.json"},
      {"stable/latest.json", "beta", "stable/latest.json"},
      {"", "beta", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(endpoint_for_channel(c.endpoint, c.channel), c.expected) << c.endpoint;
  // channel_endpoints applies the same rewrite to each entry and leaves entries without the suffix
  // as they are.
  EXPECT_THAT(
      channel_endpoints({"https://a.example/stable/latest.json", "https://b.example/feed.json"}, "beta"),
      ElementsAre("https://a.example/beta/latest.json", "https://b.example/feed.json"));
}

struct ConfiguredCase {
  const char* name;
  std::optional<nlohmann::json> updater;
  std::optional<std::string> override_value;
  bool expected;
};

// The updater counts as configured when it is an object whose "endpoints" is a non-empty array,
// whatever the elements are (a lone 42 counts). An override also counts, but only when it is
// non-empty after trimming, so "///" does not rescue an empty array.
TEST(UpdaterConfigured, NonEmptyEndpointsArrayOrAnOverride) {
  const ConfiguredCase cases[] = {
      {"built-in configuration", config::build_context().config.plugins.at("updater"), std::nullopt, true},
      {"numbers count", nlohmann::json{{"endpoints", {42}}}, std::nullopt, true},
      {"empty array", nlohmann::json{{"endpoints", nlohmann::json::array()}}, std::nullopt, false},
      {"missing member", nlohmann::json::object(), std::nullopt, false},
      {"not an array", nlohmann::json{{"endpoints", "https://a.example/latest.json"}}, std::nullopt, false},
      {"not an object", nlohmann::json::array(), std::nullopt, false},
      {"no updater", std::nullopt, std::nullopt, false},
      {"no updater, an override", std::nullopt, "https://feed.example", true},
      {"empty array, an override of slashes", nlohmann::json{{"endpoints", nlohmann::json::array()}}, "///",
       false},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kOverride, c.override_value);
    auto app = app_with(c.updater);
    EXPECT_EQ(updater_configured(*app, kOverride), c.expected) << c.name;
  }
}

struct EndpointsCase {
  const char* name;
  nlohmann::json endpoints;
  std::optional<std::string> override_value;
  std::optional<std::string> channel;
  std::vector<std::string> expected;  // hrefs
  std::optional<std::string> error;
};

// An override replaces the configured list with one URL, formed from the trimmed override plus
// "/latest.json", and the channel is ignored. The channel rewrites only configured endpoints.
// Entries that are not texts are skipped. Any endpoint that fails to parse fails the whole result
// as "<text>: <reason>", even after an earlier one parsed. Plain http is not refused here.
TEST(UpdateEndpoints, OverrideChannelAndParsing) {
  const std::string stable = "https://cdn.example/tessel/stable/latest.json";
  const EndpointsCase cases[] = {
      {"configured, stable", {stable}, std::nullopt, std::nullopt, {stable}, std::nullopt},
      {"configured, channel beta",
       {stable},
       std::nullopt,
       " BETA ",
       {"https://cdn.example/tessel/beta/latest.json"},
       std::nullopt},
      {"override with blanks and slashes",
       {stable},
       "  https://feed.example/x///  ",
       std::nullopt,
       {"https://feed.example/x/latest.json"},
       std::nullopt},
      {"override ignores the channel",
       {stable},
       "https://feed.example",
       "beta",
       {"https://feed.example/latest.json"},
       std::nullopt},
      {"override keeps an inner blank",
       {stable},
       "https://feed.example/x/ /",
       std::nullopt,
       {"https://feed.example/x/%20/latest.json"},
       std::nullopt},
      {"override of slashes falls back", {stable}, "///", std::nullopt, {stable}, std::nullopt},
      {"bare word override",
       {stable},
       "feeds",
       std::nullopt,
       {},
       "feeds/latest.json: relative URL without a base"},
      {"non-texts skipped",
       {42, stable, nullptr},
       std::nullopt,
       "beta",
       {"https://cdn.example/tessel/beta/latest.json"},
       std::nullopt},
      {"only a number", {42}, std::nullopt, std::nullopt, {}, std::nullopt},
      {"exact suffix becomes relative",
       {"/stable/latest.json"},
       std::nullopt,
       "beta",
       {},
       "/beta/latest.json: relative URL without a base"},
      {"second fails",
       {"https://ok.example/latest.json", "https://bad.example:99999/latest.json"},
       std::nullopt,
       std::nullopt,
       {},
       "https://bad.example:99999/latest.json: invalid port number"},
      {"http passes this step",
       {"http://plain.example/latest.json"},
       std::nullopt,
       std::nullopt,
       {"http://plain.example/latest.json"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv override_env(kOverride, c.override_value);
    ScopedEnv channel_env(kChannel, c.channel);
    auto app = app_with_endpoints(c.endpoints);
    // Both variables are set before the app is built and this call is made, so it sees them for
    // this case only.
    auto result = update_endpoints(*app, kOverride);
    if (c.error) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      // gtest builds the streamed message only when the assertion fails, so error() is read only
      // for a failed result.
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
      EXPECT_THAT(hrefs(*result), ElementsAreArray(c.expected)) << c.name;
    }
  }
}

// Having no updater entry is not an error: the result is ok and holds no endpoints.
TEST(UpdateEndpoints, NoUpdaterGivesAnEmptyList) {
  ScopedEnv override_env(kOverride, std::nullopt);
  auto app = app_with(std::nullopt);
  auto result = update_endpoints(*app, kOverride);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->empty());
}

}  // namespace
}  // namespace tessel::updates
