/*
 * Checks the fixed values from build_context: the product's identity and version, the updater
 * plugin's settings, and the single embedded page that every path serves. A last test shows that
 * parse_semver accepts only strict versions.
 */
#include <gtest/gtest.h>

#include "config/app_context.h"

namespace {

// The exact placeholder page, byte for byte, so any change to the embedded asset must be made here
// too.
const char* kPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "  <head>\n"
    "    <meta charset=\"utf-8\" />\n"
    "    <title>Corvane Tessel</title>\n"
    "  </head>\n"
    "  <body style=\"background: #000\"></body>\n"
    "</html>\n";

TEST(AppContext, CarriesTheProductFactsAndUpdaterSettings) {
  auto context = config::build_context();
  EXPECT_EQ(context.config.identifier, "app.corvane.tessel");
  EXPECT_EQ(context.config.product_name, "Corvane Tessel");
  EXPECT_EQ(context.product.version, (config::SemVer{0, 1, 6, "", ""}));
  EXPECT_EQ(context.product.package_name, "corvane-tessel");
  EXPECT_EQ(context.product.description,
            "Corvane Tessel's desktop app: a tray and a window around the Tessel daemon, which runs as a Node sidecar");
  const auto& updater = context.config.plugins.at("updater");
  // Exactly four updater keys, so adding or dropping a setting fails here.
  ASSERT_EQ(updater.size(), 4u);
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  auto endpoint = updater["endpoints"][0].get<std::string>();
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/tessel/stable/latest.json"));
  // Only the public key's length is checked, not its content.
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(updater["requireSignedVersion"], true);
  EXPECT_EQ(updater["windows"], (nlohmann::json{{"installMode", "passive"}}));
}

TEST(EmbeddedPage, EveryPathGivesTheBlackPlaceholder) {
  auto context = config::build_context();
  ASSERT_EQ(context.assets.size(), 1u);
  EXPECT_EQ(context.assets[0].path, "/index.html");
  // Every path, the empty one included, gives the same page, so the lookup ignores the path.
  for (const char* path : {"/index.html", "/", "/anything/else?x=1", ""}) {
    auto page = config::embedded_page(context, path);
    ASSERT_TRUE(page) << path;
    EXPECT_EQ(*page, kPage) << path;
  }
}

TEST(SemVer, ParsesVersionsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<config::SemVer> version;
  };
  // A missing part, a leading zero in a number or a numeric prerelease part, an empty prerelease,
  // a non-digit or empty text each give no version.
  std::vector<Case> cases = {
      {"0.1.6", config::SemVer{0, 1, 6, "", ""}},
      {"1.2.3-beta.2+build.7", config::SemVer{1, 2, 3, "beta.2", "build.7"}},
      {"10.20.30", config::SemVer{10, 20, 30, "", ""}},
      {"1.2", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-01", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config::parse_semver(c.text), c.version) << c.text;
}

}  // namespace
