// The update path with real parts: a local HTTPS feed (Node.js) behind a certificate authority made
// here with openssl, packages signed here by the real minisign tool, the real self-updater. Every case
// runs twice: with the transfers in this process, and in a process of their own as the program runs them
// (a program file carrying the transfer module as the program does), where outcomes, texts and bounds
// must be the same.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/app_context.h"
#include "platform/fake/fake_app.h"
#include "platform/net/curl/curl_client.h"
#include "platform/os/process.h"
#include "platform/update/transfer_process.h"
#include "platform/update/updater.h"
#include "src/shell.h"
#include "src/update_commands.h"
#include "src/update_feed.h"
#include "src/updates.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_files.h"
#include "tests/support/test_proxy.h"
#include "tests/support/test_signatures.h"

namespace tessel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

using tessel::testing::eventually;
using tessel::testing::read_file;
using tessel::testing::ScopedEnv;
using tessel::testing::write_file;

// Runs a shell command with its output thrown away and fails the test if it exits with anything
// but zero, naming the command in the failure. Being a fatal assertion in a helper, it returns
// only from here, so the caller keeps going after a failed step.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Writes the file's base64 into a sibling ".b64" file and reads it back. With -w0 the text has no
// line breaks, so it can stand as one JSON string for the trusted key or a release's signature.
std::string base64_of(const fs::path& file) {
  auto out = file.string() + ".b64";
  EXPECT_EQ(std::system(("base64 -w0 " + file.string() + " > " + out).c_str()), 0);
  return read_file(out);
}

// Each line that ends in '\n' becomes one element without its newline, so "a\nb\n" gives {"a",
// "b"}, and an empty text gives no elements.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The suite's parameter: whether the updater's transfers run through curl here or in a separate
// transfer program.
enum class TransfersRun { kInThisProcess, kInTheirOwnProcess };

// Each case gets a fresh home, app and shell, while the certificate authority, the signing keys,
// the feed server and the counter are built once and shared by every case of both parameters.
class UpdatesTest : public ::testing::TestWithParam<TransfersRun> {
 protected:
  // The folder is named by this process's id, so two runs of the test program at once do not share
  // keys, routes or logs.
  static void SetUpTestSuite() {
    dir = fs::temp_directory_path() / ("tessel-updates-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto d = dir.string();
    // Both certificates use P-256 keys with no passphrase (-nodes), so nothing prompts during the
    // run.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    run("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj '/CN=Tessel Test CA'");
    run("openssl req" + ec + "-keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1");
    write_file(dir / "ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext");
    // "release" is the key the app is configured to trust; "other" signs the wrong-key cases. -W
    // makes keys without a password, so signing never prompts.
    for (const char* key : {"release", "other"}) {
      run(std::string("minisign -G -W -f -p ") + d + "/" + key + ".pub -s " + d + "/" + key + ".key");
    }
    // The server starts with an empty routing file, so no path has an answer until a test
    // publishes or routes one.
    write_file(dir / "routes.json", "{}");
    auto spawned =
        platform::ChildProcess::spawn({TESSEL_NODE,
                                       {TESSEL_FEED_SERVER, d, std::to_string(::getpid())},
                                       {},
                                       {},
                                       dir / "server.log"});
    // spawn gives either the child or an error; only the child alternative lets the suite go on.
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::ChildProcess>>(spawned));
    // The child is released to a plain static pointer, which lives across every case until
    // TearDownTestSuite kills, reaps and deletes it.
    server = std::get<std::unique_ptr<platform::ChildProcess>>(std::move(spawned)).release();
    // The server writes its port file once it listens, so its existence is the readiness signal
    // that eventually polls for.
    ASSERT_TRUE(eventually([] { return fs::exists(dir / "port"); })) << "the feed server did not start";
    port = read_file(dir / "port");
  }

  // Kills and waits for the feed server before deleting it, so no child is left unreaped, then
  // removes the shared folder with keys, logs and every case's home.
  static void TearDownTestSuite() {
    if (server) {
      (void)server->kill();
      (void)server->wait();
      delete server;
      server = nullptr;
    }
    fs::remove_all(dir);
  }

  // Clears the update URL and channel variables so the caller's environment cannot redirect any
  // case, and empties the request log so requests() sees only this case's traffic.
  void SetUp() override {
    ::unsetenv("CORVANE_DESKTOP_UPDATE_URL");
    ::unsetenv("CORVANE_UPDATE_CHANNEL");
    fs::remove(dir / "requests.log");
    // Routes are reset both on disk and in memory; route() rewrites the file from the in-memory
    // map, so the two must start equal.
    write_file(dir / "routes.json", "{}");
    routes = nlohmann::json::object();
    // The shared counter numbers homes as well as packages, so no two cases or packages in one run
    // share a name.
    home = dir / ("home-" + std::to_string(++counter));
    fs::create_directories(home);
    // Each case starts on manual time, so nothing waits on a real clock unless a case advances it.
    app = make_app(std::make_shared<platform::fake::ManualTime>());
    shell = make_shell(*app);
  }

  // Ends the app here, before the fixture's own members are destroyed, while the shell, limits and
  // collected reports still exist.
  void TearDown() override {
    app.reset();
  }

  // Starts from the default context and points the updater at this server's stable feed, trusting
  // the release key. `edit` runs last, so a case can replace the endpoints or the product version.
  static std::unique_ptr<platform::fake::FakeApp> make_app(
      std::shared_ptr<platform::TimeSource> time, const std::function<void(config::AppContext&)>& edit = {}) {
    auto context = config::build_context();
    auto& updater = context.config.plugins["updater"];
    updater["endpoints"] = {origin() + "/tessel/stable/latest.json"};
    updater["pubkey"] = base64_of(dir / "release.pub");
    if (edit) edit(context);
    return std::make_unique<platform::fake::FakeApp>(std::move(time), std::move(context));
  }

  // The shell lives in this case's home and is given a fixed attached daemon, the limits set so
  // far and transfers of this case's parameter.
  std::shared_ptr<Shell> make_shell(platform::fake::FakeApp& on) {
    auto s = std::make_shared<Shell>(home, std::nullopt);
    s->attached.set(AttachedDaemon{"http://127.0.0.1:1", "token", nullptr});
    s->updater_transport.set({update_limits, transfers()});
    // Reports are collected in memory instead of being sent. The mutex guards the list because
    // reports may come from the app's runtime; cases wait for it to go idle before reading them.
    s->send_report = [this](const AttachedDaemon&, const DesktopReport& report, std::shared_ptr<Shell>) {
      std::lock_guard lock(reports_mutex);
      reports.push_back(report);
    };
    on.manage(s);
    return s;
  }

  // The limits of this test's update checks, for the shell it has and the ones it makes later.
  void use_limits(const platform::updater::Limits& given) {
    // Kept for shells made later, and applied at once to the current shell's transport, so a case
    // may set limits before or after its shell exists.
    update_limits = given;
    shell->updater_transport.with([&](platform::updater::Transport& transport) { transport.limits = given; });
  }

  // The updater's transfers on curl, trusting the test's own authority.
  std::shared_ptr<platform::updater::Transfers> transfers() const {
    // In the separate-process form the transfer program gets the authority's file, as the curl
    // client does below, so both forms trust exactly the test authority.
    if (GetParam() == TransfersRun::kInTheirOwnProcess) {
      return platform::updater::process_transfers(
          {.program = TESSEL_TRANSFER_CHILD, .extra_ca_file = (dir / "ca.pem").string()});
    }
    platform::http::ClientOptions options;
    options.extra_ca_file = (dir / "ca.pem").string();
    return platform::updater::client_transfers(platform::http::curl_client(options));
  }

  // Always the loopback IP, which the server certificate names.
  static std::string origin() { return "https://127.0.0.1:" + port; }

  // The whole map is written on every call, so the server always sees every route, each path
  // answered by the last value given. The values used here name a file, a status, a stall, an
  // endless or over-declared body, or a delay.
  void route(const std::string& path, nlohmann::json value) {
    routes[path] = std::move(value);
    write_file(dir / "routes.json", routes.dump());
  }

  // How a release is published; the defaults are an honest release on the stable feed.
  struct Publishing {
    const char* key = "release";
    std::string feed_path = "/tessel/stable/latest.json";
    std::optional<std::string> served = {};  // served in place of the package that was signed
    bool legacy = false;                     // minisign's legacy signature form
    std::function<std::string(const std::string&)> edit_signature = {};  // of the signature file's text
  };

  // Publishes a release: the package signed with the trusted comment, as `how` says.
  void publish(const std::string& version, const std::string& package, const std::string& trusted) {
    publish(version, package, trusted, Publishing{});
  }
  // The order matters: sign, optionally edit the signature text, take its base64, and only then
  // swap the served bytes. Editing after the base64 or swapping before signing would test
  // something else.
  void publish(const std::string& version, const std::string& package, const std::string& trusted,
               const Publishing& how) {
    // The counter picks the package name, so last_package_path() can rebuild it afterwards.
    auto file = dir / ("package-" + std::to_string(++counter));
    write_file(file, package);
    // The trusted comment goes to the shell inside single quotes, so it may hold a tab (as
    // "timestamp:1\tversion:0.1.7" does) but no single quote.
    run(std::string("minisign -S ") + (how.legacy ? "-l " : "") + "-s " + (dir / how.key).string() +
        ".key -m " + file.string() + " -t '" + trusted + "'");
    auto minisig = file.string() + ".minisig";
    if (how.edit_signature) write_file(minisig, how.edit_signature(read_file(minisig)));
    auto signature = base64_of(minisig);
    if (how.served) write_file(file, *how.served);
    // The release names only the linux-x86_64 platform, with an absolute https URL for the package
    // on this server.
    nlohmann::json release = {
        {"version", version},
        {"notes", "Better."},
        {"pub_date", "2025-01-31T12:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", origin() + "/pkg/" + file.filename().string()}, {"signature", signature}}}}}};
    write_file(dir / (file.filename().string() + ".json"), release.dump());
    // The feed route points at the release document and the package route at the package, so
    // publishing again replaces what the feed announces.
    route(how.feed_path, {{"file", (dir / (file.filename().string() + ".json")).string()}});
    route("/pkg/" + file.filename().string(), {{"file", file.string()}});
  }

  // The address of the package published last.
  std::string last_package_path() const { return "/pkg/package-" + std::to_string(counter); }

  // A package that passes for a program of this machine: the running program's ELF header, then `tail`.
  static std::string program(const std::string& tail = "new program") {
    return read_file("/proc/self/exe").substr(0, 64) + tail;
  }

  // One entry per request the feed server logged, as paths such as "/pkg/package-3".
  std::vector<std::string> requests() { return lines_of(read_file(dir / "requests.log")); }
  int package_requests() {
    int n = 0;
    // A bool adds 0 or 1, so this counts only package downloads, not feed requests.
    for (const auto& r : requests()) n += r.starts_with("/pkg/");
    return n;
  }
  // Turns a line such as "12 [app] app updates: x" into "app updates: x"; a line without the tag
  // is kept whole.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (auto& line : lines_of(read_file(home / "daemon.log"))) {
      // "{seconds} [app] {message}"
      auto tag = line.find("[app] ");
      out.push_back(tag == std::string::npos ? line : line.substr(tag + 6));
    }
    return out;
  }
  // The check the page's commands use, bound to this case's shell; it must fail, and an unexpected
  // success gives "" after the expectation is recorded.
  std::string check_error() {
    auto result = updates::check_and_download(*app, updates::kUpdateUrlVariable, *shell);
    EXPECT_FALSE(result.ok());
    return result.ok() ? "" : result.error();
  }

  // The inline statics are shared by every case and both parameters; the counter is never reset,
  // so names stay unique for the whole run.
  static inline fs::path dir;
  static inline std::string port;
  static inline platform::ChildProcess* server = nullptr;
  static inline int counter = 0;
  nlohmann::json routes;
  fs::path home;
  std::unique_ptr<platform::fake::FakeApp> app;
  std::shared_ptr<Shell> shell;
  platform::updater::Limits update_limits;
  // Guards `reports`, which send_report fills.
  std::mutex reports_mutex;
  std::vector<DesktopReport> reports;
};

// With the default product version, an equal version (with or without a "v"), an older one and a
// 204 answer all mean up to date, and none of them fetches a package or logs anything.
TEST_P(UpdatesTest, SameOrOlderVersionAndNoContentAreUpToDate) {
  for (const char* version : {"0.1.6", "v0.1.6", "0.1.5"}) {
    publish(version, "pkg", std::string("version:") + version);
    EXPECT_EQ(*updates::check_for_updates_json(*app), R"({"state":"upToDate"})") << version;
  }
  // A 204 means the feed has no release to offer.
  route("/tessel/stable/latest.json", {{"status", 204}});
  EXPECT_EQ(*updates::check_for_updates_json(*app), R"({"state":"upToDate"})");
  // A pre-release of the running version ranks below it.
  app = make_app(std::make_shared<platform::fake::ManualTime>(),
                 [](config::AppContext& c) { c.product.version = *config::parse_semver("0.1.7"); });
  shell = make_shell(*app);
  // "0.1.7-rc.1+x" is a pre-release of 0.1.7, so it ranks below it; the build part "+x" takes no
  // part in the ranking.
  publish("0.1.7-rc.1+x", "pkg", "version:0.1.7-rc.1+x");
  EXPECT_EQ(*updates::check_for_updates_json(*app), R"({"state":"upToDate"})");
  EXPECT_EQ(package_requests(), 0);
  EXPECT_EQ(updates::update_status_json(*app), R"({"state":"idle"})");
  EXPECT_THAT(log_lines(), IsEmpty());
}

// The background pass downloads a newer release once, logs it, reports it and notifies. After
// that, neither a second pass nor the page's check asks the feed again, and nothing more is logged
// or notified.
TEST_P(UpdatesTest, NewerVersionIsDownloadedOnceReportedAndAnnounced) {
  publish("0.1.7", program(), "timestamp:1\tversion:0.1.7");
  updates::run_update_pass(*app, updates::kUpdateUrlVariable);
  EXPECT_EQ(updates::pending_version(*shell), "0.1.7");
  EXPECT_THAT(log_lines(), ElementsAre("app updates: 0.1.7 downloaded, installs on restart"));
  // The report comes through the app's runtime, so it is read only once that runtime is idle.
  app->runtime().wait_idle();
  {
    std::lock_guard lock(reports_mutex);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].app_update, "0.1.7");
  }
  EXPECT_THAT(
      app->calls_starting("notify"),
      ElementsAre("notify Corvane Tessel 0.1.7 is ready|Restart from the tray when no one is streaming, or "
                  "it installs when you quit."));
  auto pending = shell->pending_update.get();
  ASSERT_TRUE(pending);
  // The kept bytes are exactly the package served, header and tail.
  EXPECT_EQ(std::string(pending->bytes.begin(), pending->bytes.end()), program());

  // Counting requests before the second pass shows that a pending update stops all further asking,
  // the page's check included.
  auto asked = requests().size();
  updates::run_update_pass(*app, updates::kUpdateUrlVariable);
  EXPECT_EQ(*updates::check_for_updates_json(*app), R"({"state":"ready","version":"0.1.7"})");
  EXPECT_EQ(updates::update_status_json(*app), R"({"state":"ready","version":"0.1.7"})");
  EXPECT_EQ(requests().size(), asked);
  EXPECT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(app->calls_starting("notify").size(), 1u);
}

// A check from the page downloads, logs and reports like the loop does, but it never notifies.
TEST_P(UpdatesTest, PageCheckDownloadsLogsAndReportsWithoutNotification) {
  publish("v0.2.0", program(), "version:v0.2.0");
  EXPECT_EQ(*updates::check_for_updates_json(*app), R"({"state":"ready","version":"v0.2.0"})");
  EXPECT_THAT(log_lines(), ElementsAre("app updates: v0.2.0 downloaded, installs on restart"));
  app->runtime().wait_idle();
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_THAT(app->calls_starting("notify"), IsEmpty());
}

// Each case publishes the same announced version with a different fault. The page gets the error,
// nothing becomes pending, the status stays idle, and the log stays empty.
TEST_P(UpdatesTest, RefusedPackagesAreErrorsAndNothingIsKept) {
  const std::string announced = "0.1.7";
  struct Case {
    const char* name;
    const char* key;
    std::string trusted;
    std::optional<std::string> served;
    std::string error;
  };
  // Wrong key: signed by "other". Altered: the served bytes differ from the signed ones. No
  // version: the trusted comment lacks version:, which requireSignedVersion demands. Another
  // version: the signature names 0.1.8 while the feed says 0.1.7.
  const Case cases[] = {
      {"wrong key", "other", "version:0.1.7", std::nullopt,
       "the update signature could not be verified: the signature was made with key "},
      {"altered package", "release", "version:0.1.7", "new program, altered",
       "the update signature could not be verified: the signature does not match the data"},
      {"no version", "release", "timestamp:1\tfile:tessel", std::nullopt,
       "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
       "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
      {"another version", "release", "timestamp:1\tversion:0.1.8", std::nullopt,
       "The update was signed for version 0.1.8 but the update endpoint announced version 0.1.7. The "
       "endpoint "
       "response may have been tampered with to force installing a different release."},
  };
  for (const auto& c : cases) {
    publish(announced, program(), c.trusted, {.key = c.key, .served = c.served});
    auto answer = updates::check_for_updates_json(*app);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_THAT(answer.error(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(updates::update_status_json(*app), R"({"state":"idle"})") << c.name;
  }
  EXPECT_THAT(log_lines(), IsEmpty());  // the page's errors are not logged
}

// An override must be https, and a relative one fails to resolve; each failing pass logs its
// error, and neither reaches the server.
TEST_P(UpdatesTest, OverridesAndChannelsChooseTheFeed) {
  {
    ScopedEnv env("CORVANE_DESKTOP_UPDATE_URL", "http://127.0.0.1:" + port + "/feed/");
    updates::run_update_pass(*app, updates::kUpdateUrlVariable);
    updates::run_update_pass(*app, updates::kUpdateUrlVariable);
  }
  {
    // "feeds" is given "latest.json" as a path part, so the error names "feeds/latest.json".
    ScopedEnv env("CORVANE_DESKTOP_UPDATE_URL", "feeds");
    updates::run_update_pass(*app, updates::kUpdateUrlVariable);
  }
  const std::string insecure =
      "app updates: The configured updater endpoint must use a secure protocol like `https`.";
  EXPECT_THAT(log_lines(),
              ElementsAre(insecure, insecure, "app updates: feeds/latest.json: relative URL without a base"));
  EXPECT_THAT(requests(), IsEmpty());

  // Both feeds offer the running version, so each check succeeds without a download and only the
  // feed requests show which path was chosen.
  publish("0.1.6", "pkg", "version:0.1.6", {.feed_path = "/tessel/beta/latest.json"});
  publish("0.1.6", "pkg", "version:0.1.6", {.feed_path = "/override/latest.json"});
  {
    // The channel " Beta " is read trimmed and in lower case, so it picks
    // /tessel/beta/latest.json.
    ScopedEnv env("CORVANE_UPDATE_CHANNEL", " Beta ");
    EXPECT_TRUE(updates::check_and_download(*app, updates::kUpdateUrlVariable, *shell).ok());
    // The channel variable is still set here, so the override takes precedence over the channel,
    // and "/override//" still yields "/override/latest.json".
    ScopedEnv override_env("CORVANE_DESKTOP_UPDATE_URL", origin() + "/override//");
    EXPECT_TRUE(updates::check_and_download(*app, updates::kUpdateUrlVariable, *shell).ok());
  }
  EXPECT_THAT(requests(), ElementsAre("/tessel/beta/latest.json", "/override/latest.json"));
}

// Endpoints are asked in the configured order: the first answers 404 and the second serves the
// release.
TEST_P(UpdatesTest, FeedsAreAskedInOrderUntilOneAnswers) {
  app = make_app(std::make_shared<platform::fake::ManualTime>(), [](config::AppContext& c) {
    c.config.plugins["updater"]["endpoints"] = {origin() + "/missing/latest.json",
                                                origin() + "/tessel/stable/latest.json"};
  });
  shell = make_shell(*app);
  publish("0.1.7", program(), "version:0.1.7");
  EXPECT_EQ(*updates::check_for_updates_json(*app), R"({"state":"ready","version":"0.1.7"})");
  EXPECT_EQ(requests().at(0), "/missing/latest.json");

  route("/tessel/stable/latest.json", {{"status", 500}});
  // The pending update is cleared first; while one is pending, the check would answer from it
  // without asking any feed.
  shell->pending_update.set(std::nullopt);
  // When every endpoint fails, the error lists each URL with its answer, joined by "; ".
  EXPECT_EQ(check_error(), "no update endpoint gave a release document: " + origin() +
                               "/missing/latest.json: the feed answered 404 Not Found; " + origin() +
                               "/tessel/stable/latest.json: the feed answered 500 Internal Server Error");
}

// A feed that never answers ends within the 500 ms feed limit, well under 5 s, and the update lock
// is released after the failure.
TEST_P(UpdatesTest, StalledFeedEndsByItsTimeLimitAndFreesTheLock) {
  platform::updater::Limits limits;
  limits.feed = std::chrono::milliseconds(500);
  use_limits(limits);
  route("/tessel/stable/latest.json", {{"stall", true}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(check_error(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(shell->update_lock.locked());
}

// Both stall kinds replace each package route completely, so the feed still announces the release
// but the package never arrives in full.
TEST_P(UpdatesTest, StalledDownloadEndsByItsLimits) {
  platform::updater::Limits limits;
  limits.download = std::chrono::seconds(1);
  limits.stall_window = std::chrono::milliseconds(300);
  use_limits(limits);
  publish("0.1.7", program(), "version:0.1.7");
  const std::pair<const char*, const char*> stalls[] = {
      {"stall", "couldn't download the update: Operation timed out"},  // no answer at all: the whole limit
      {"stall_body",
       "couldn't download the update: fewer than 1024 bytes arrived in 300 ms"},  // the low-speed limit
  };
  for (const auto& [kind, error] : stalls) {
    for (auto& [path, value] : routes.items()) {
      if (path.starts_with("/pkg/")) value = {{kind, true}};
    }
    write_file(dir / "routes.json", routes.dump());
    auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(check_error(), HasSubstr(error)) << kind;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << kind;
  }
}

// The package is delayed 700 ms while a background pass fetches it. Meanwhile the status answers
// at once, and the page's check waits for that pass rather than downloading again, so there is one
// package request and one log line.
TEST_P(UpdatesTest, PageCheckWaitsForTheBackgroundDownloadAndDownloadsNothing) {
  publish("0.1.7", program(), "version:0.1.7");
  for (auto& [path, value] : routes.items()) {
    if (path.starts_with("/pkg/")) value["delay_ms"] = 700;
  }
  write_file(dir / "routes.json", routes.dump());
  // The thread runs one pass; once package_requests() shows the download has begun, the page's
  // check overlaps it.
  std::thread loop([&] { updates::run_update_pass(*app, updates::kUpdateUrlVariable); });
  ASSERT_TRUE(eventually([&] { return package_requests() == 1; }));
  EXPECT_EQ(updates::update_status_json(*app), R"({"state":"idle"})");  // answers at once meanwhile
  auto answer = updates::check_for_updates_json(*app);
  loop.join();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, R"({"state":"ready","version":"0.1.7"})");
  EXPECT_EQ(package_requests(), 1);
  EXPECT_EQ(log_lines().size(), 1u);
}

// The loop checks at once, then sleeps an hour between passes. Here the first pass meets a 204,
// the second downloads 0.1.7, and the third, with an update pending, asks nothing.
TEST_P(UpdatesTest, LoopChecksAtOnceThenHourlyAndStopsAskingOncePending) {
  // The loop never ends, so its application stays alive for the rest of the test program.
  auto time = std::make_shared<platform::fake::ManualTime>();
  // The app is released on purpose, because the loop keeps using it forever.
  auto* loop_app = make_app(time).release();
  auto loop_shell = make_shell(*loop_app);
  route("/tessel/stable/latest.json", {{"status", 204}});
  updates::start_update_loop(*loop_app);
  // One waiter on the manual clock means the first pass is over and the loop sleeps.
  ASSERT_TRUE(time->wait_for_waiters(1));
  EXPECT_THAT(time->sleeps(), ElementsAre(std::chrono::seconds(3600)));
  EXPECT_EQ(requests().size(), 1u);

  publish("0.1.7", program(), "version:0.1.7");
  time->advance(std::chrono::seconds(3600));
  // After an advance, two sleeps and one waiter mean exactly one more pass ran and the loop sleeps
  // again.
  ASSERT_TRUE(eventually([&] { return time->sleeps().size() == 2 && time->waiters() == 1; }));
  EXPECT_EQ(updates::pending_version(*loop_shell), "0.1.7");
  auto asked = requests().size();
  time->advance(std::chrono::seconds(3600));
  ASSERT_TRUE(eventually([&] { return time->sleeps().size() == 3 && time->waiters() == 1; }));
  EXPECT_EQ(requests().size(), asked);
  EXPECT_THAT(log_lines(), ElementsAre("app updates: 0.1.7 downloaded, installs on restart"));
}

// Without the updater plugin, no loop task starts, both the status and the check say unavailable,
// and the feed is never asked.
TEST_P(UpdatesTest, NotConfiguredMeansNoLoopAndUnavailable) {
  auto context = config::build_context();
  context.config.plugins.erase("updater");
  app = std::make_unique<platform::fake::FakeApp>(std::make_shared<platform::fake::ManualTime>(),
                                                  std::move(context));
  shell = make_shell(*app);
  updates::start_update_loop(*app);
  EXPECT_EQ(app->runtime().running_tasks(), 0);
  EXPECT_EQ(updates::update_status_json(*app), R"({"state":"unavailable"})");
  EXPECT_EQ(*updates::check_for_updates_json(*app), R"({"state":"unavailable"})");
  EXPECT_THAT(requests(), IsEmpty());
}

// The downloaded program replaces the executable in place, and the relaunched copy starts only
// after the installing process has ended.
TEST_P(UpdatesTest, InstallReplacesTheProgramAndRelaunchesItAfterThisProcessEnds) {
  // The new program records the arguments it was started with.
  const std::string new_program = read_file(TESSEL_RECORD_ARGS);
  publish("0.1.7", new_program, "version:0.1.7");
  ASSERT_TRUE(updates::check_and_download(*app, updates::kUpdateUrlVariable, *shell).ok());
  auto bin = home / "bin";
  fs::create_directories(bin);
  write_file(bin / "corvane-tessel", "old program");
  app->executable = bin / "corvane-tessel";

  // The child stands for the running program so its exit can be observed. _exit ends it without
  // running the test framework's exit handlers.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Stands for the program: installs, then lingers a little before it ends.
    auto installed = updates::install_pending(*app, /*relaunch=*/true);
    bool exited = app->exit_code() == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::_exit(installed.ok() && exited && !fs::exists(bin / "started") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child exits 0 only if the install succeeded, an exit with code 0 was requested, and no
  // relaunch had happened yet.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(bin / "corvane-tessel"), new_program);
  struct stat st {};
  ASSERT_EQ(::stat((bin / "corvane-tessel").c_str(), &st), 0);
  // The replaced file must keep the owner's execute bit, or the relaunch could not run it.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_TRUE(eventually([&] { return fs::exists(bin / "started"); }));
  std::string expected;
  // The relaunched program is given this process's arguments, each of which it records on its own
  // line.
  for (const auto& arg : platform::updater::current_arguments()) expected += arg + "\n";
  EXPECT_TRUE(eventually([&] { return read_file(bin / "started") == expected; }));
  // Only the program and the "started" record remain, so no temporary file is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(bin), fs::directory_iterator()), 2);  // no temporary left
}

// An install that cannot write beside the program fails, keeps the update pending and ready, and
// requests no exit, with or without a relaunch.
TEST_P(UpdatesTest, FailedInstallPutsTheUpdateBack) {
  publish("0.1.7", program(), "version:0.1.7");
  ASSERT_TRUE(updates::check_and_download(*app, updates::kUpdateUrlVariable, *shell).ok());
  write_file(home / "not-a-folder", "");
  // The parent path is a regular file, so nothing can be created in it.
  app->executable = home / "not-a-folder" / "corvane-tessel";  // a folder no one can write into
  for (bool relaunch : {true, false}) {
    auto installed = updates::install_pending(*app, relaunch);
    ASSERT_FALSE(installed.ok());
    EXPECT_THAT(installed.error(), HasSubstr("couldn't write the new program file in"));
    EXPECT_EQ(updates::pending_version(*shell), "0.1.7");
    EXPECT_EQ(updates::update_status_json(*app), R"({"state":"ready","version":"0.1.7"})");
  }
  EXPECT_FALSE(app->exit_code());
  shell->pending_update.set(std::nullopt);
  // With nothing pending, an install succeeds and does nothing, not even requesting an exit.
  EXPECT_TRUE(updates::install_pending(*app, true).ok());  // nothing pending
  EXPECT_FALSE(app->exit_code());
}

// --- what a feed or network that is not ours can make of an update

TEST_P(UpdatesTest, ALegacySignatureIsRefusedAlsoWhenAGenuineOneIsRelabelled) {
  // Both cases end with this same error and nothing pending.
  const std::string legacy =
      "the update signature is not valid: the signature is in the legacy form (\"Ed\"); only prehashed "
      "signatures (\"ED\") are accepted";
  struct Case {
    const char* name;
    Publishing how;
  };
  const Case cases[] = {
      {"made by minisign in the legacy form", {.legacy = true}},
      // The letters are covered by no signature: relabelled, a genuine signature of this release
      // verifies the 64-byte digest it signed, which is then served as the package.
      {"genuine, relabelled legacy, its digest served",
       {.served = testing::blake2b_512(program()),
        .edit_signature = [](const std::string& file) { return testing::relabelled(file, "Ed"); }}},
  };
  // Each case republishes version 0.1.7, so the feed always announces it with a legacy-labelled
  // signature.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.1.7", program(), "version:0.1.7", c.how);
    EXPECT_EQ(check_error(), legacy);
    EXPECT_FALSE(updates::pending_version(*shell));
  }
}

// Only a package whose ELF header matches this program's class, byte order and machine becomes
// pending; any other is logged with the reason and not notified.
TEST_P(UpdatesTest, OnlyAProgramForThisMachineBecomesThePendingUpdate) {
  const std::string own = program("");
  // Byte 4 of an ELF header is its class (1 is 32-bit, 2 is 64-bit) and byte 5 its byte order (1
  // is little-endian, 2 is big-endian); 3 - x swaps 1 and 2.
  const auto own_class = static_cast<std::uint8_t>(own[4]), own_order = static_cast<std::uint8_t>(own[5]);
  auto class_name = [](std::uint8_t c) { return std::string(c == 1 ? "32-bit" : "64-bit"); };
  auto order_name = [](std::uint8_t d) { return std::string(d == 1 ? "little-endian" : "big-endian"); };
  // Reads the 16-bit value at `at` in this program's byte order; little-endian bytes 0x3E 0x00
  // give 62.
  auto u16 = [&](std::size_t at) {
    unsigned a = static_cast<std::uint8_t>(own[at]), b = static_cast<std::uint8_t>(own[at + 1]);
    return own_order == 1 ? a | (b << 8) : (a << 8) | b;
  };
  // The machine field of an ELF header sits at offset 18.
  const unsigned own_machine = u16(18);
  const unsigned other_machine = own_machine == 62 ? 183 : 62;  // x86-64, AArch64
  // This program's header with the bytes at `at` replaced.
  auto altered = [&](std::size_t at, std::string bytes) {
    // Keeps the header's length and adds "rest", so only the replaced bytes differ from this
    // program.
    return own.substr(0, at) + bytes + own.substr(at + bytes.size()) + "rest";
  };
  std::string machine_bytes(2, '\0');
  // The other machine is written in this program's byte order: little-endian 183 is 0xB7 then
  // 0x00.
  machine_bytes[own_order == 1 ? 0 : 1] = static_cast<char>(other_machine & 0xFF);
  machine_bytes[own_order == 1 ? 1 : 0] = static_cast<char>(other_machine >> 8);

  struct Case {
    const char* name;
    std::string package;
    std::string why;  // empty: it is this machine's program
  };
  // The first five are too short or lack the ELF magic; the next three each change one field of
  // this program's header; the last is a valid program and must succeed.
  const Case cases[] = {
      {"a shell script", "#!/bin/sh\necho new\n", "it is not an ELF program"},
      {"a Windows installer", std::string("MZ\x90\0\3\0\0\0", 8) + "setup", "it is not an ELF program"},
      {"a 64-byte digest", std::string(64, '\x5A'), "it is not an ELF program"},
      {"nothing", "", "it is not an ELF program"},
      {"a header cut short", own.substr(0, 12), "it is not an ELF program"},
      {"another class", altered(4, std::string(1, static_cast<char>(3 - own_class))),
       "it is a " + class_name(3 - own_class) + " program, this one is " + class_name(own_class)},
      {"another byte order", altered(5, std::string(1, static_cast<char>(3 - own_order))),
       "it is " + order_name(3 - own_order) + ", this program is " + order_name(own_order)},
      {"another machine", altered(18, machine_bytes),
       "it is built for ELF machine " + std::to_string(other_machine) + ", this program for " +
           std::to_string(own_machine)},
      {"this machine's program", program(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.1.7", c.package, "version:0.1.7");
    // A refused package leaves nothing pending, so each pass downloads and judges the newly
    // published package; the valid case comes last.
    updates::run_update_pass(*app, updates::kUpdateUrlVariable);
    if (c.why.empty()) {
      EXPECT_EQ(log_lines().back(), "app updates: 0.1.7 downloaded, installs on restart");
      EXPECT_EQ(updates::pending_version(*shell), "0.1.7");
      EXPECT_EQ(app->calls_starting("notify").size(), 1u);
    } else {
      EXPECT_EQ(log_lines().back(),
                "app updates: the update package is not a program for this system: " + c.why);
      EXPECT_FALSE(updates::pending_version(*shell));
      EXPECT_THAT(app->calls_starting("notify"), IsEmpty());
    }
  }
}

// The feed and the package are each read only up to their bounds, whether the server sends
// endlessly or declares too much, and every such failure ends within 10 s and leaves nothing
// pending and the lock free.
TEST_P(UpdatesTest, FeedAndPackageAreReadWithinTheirBounds) {
  platform::updater::Limits limits;  // the release document keeps its own bound of 1 MiB
  // 4 MiB is 4 << 20 = 4194304 bytes, so the last case declares 4194305.
  limits.package_bytes = 4u << 20;
  use_limits(limits);
  const std::string feed = "/tessel/stable/latest.json";
  const std::string no_document = "no update endpoint gave a release document: " + origin() + feed + ": ";
  struct Case {
    const char* name;
    bool feed;
    nlohmann::json route;
    std::string error;
  };
  const Case cases[] = {
      {"endless feed",
       true,
       {{"endless", true}},
       no_document + "the release document is longer than the 1 MiB allowed"},
      {"feed declaring 5 GB",
       true,
       {{"declare", 5000000000}},
       no_document + "the release document declares 5000000000 bytes, more than the 1 MiB allowed"},
      {"endless package",
       false,
       {{"endless", true}},
       "couldn't download the update: the package is longer than the 4 MiB allowed"},
      {"package declaring 5 GB",
       false,
       {{"declare", 5000000000}},
       "couldn't download the update: the package declares 5000000000 bytes, more than the 4 MiB allowed"},
      {"package declaring a byte too many",
       false,
       {{"declare", (4 << 20) + 1}},
       "couldn't download the update: the package declares 4194305 bytes, more than the 4 MiB allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.1.7", program(), "version:0.1.7");
    // The route is replaced after publish, so the feed still announces the release but the chosen
    // target misbehaves.
    route(c.feed ? feed : last_package_path(), c.route);
    auto started = std::chrono::steady_clock::now();
    // The page's check is answered with the failure; the loop logs it and goes on.
    auto answer = updates::check_for_updates_json(*app);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
    // The loop's pass meets the same failure and logs the very text the page received.
    updates::run_update_pass(*app, updates::kUpdateUrlVariable);
    EXPECT_EQ(log_lines().back(), "app updates: " + c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(updates::pending_version(*shell));
    EXPECT_FALSE(shell->update_lock.locked());
  }
}

// A pass that downloads but then fails to notify logs both, and the loop still sleeps an hour and
// runs again.
TEST_P(UpdatesTest, LoopGoesOnWhateverFailsInAPass) {
  auto time = std::make_shared<platform::fake::ManualTime>();
  auto* loop_app = make_app(time).release();  // the loop never ends; its application stays alive
  auto loop_shell = make_shell(*loop_app);
  // Every "notify" call on this app now fails with this message.
  loop_app->raise("notify", "the notification service went away");
  publish("0.1.7", program(), "version:0.1.7");
  updates::start_update_loop(*loop_app);
  ASSERT_TRUE(time->wait_for_waiters(1)) << "the loop ended with its first pass";
  EXPECT_THAT(time->sleeps(), ElementsAre(std::chrono::seconds(3600)));
  EXPECT_THAT(log_lines(), ElementsAre("app updates: 0.1.7 downloaded, installs on restart",
                                       "app updates: the notification service went away"));
  time->advance(std::chrono::seconds(3600));
  EXPECT_TRUE(eventually([&] { return time->sleeps().size() == 2 && time->waiters() == 1; }));
  EXPECT_EQ(updates::pending_version(*loop_shell), "0.1.7");
}

// With a proxy in the environment, both the feed and the package travel through it as tunnels: the
// proxy sees only CONNECT to the server's address, while the server still sees both paths.
TEST_P(UpdatesTest, ChecksAndDownloadsGoThroughTheProxyOfTheEnvironment) {
  testsupport::TestProxy proxy;
  testsupport::ProxyEnvironment environment(proxy.url());
  publish("0.1.7", program(), "version:0.1.7");
  EXPECT_EQ(*updates::check_for_updates_json(*app), R"({"state":"ready","version":"0.1.7"})");
  EXPECT_THAT(requests(), ElementsAre("/tessel/stable/latest.json", last_package_path()));
  auto asked = proxy.requests();
  ASSERT_FALSE(asked.empty());
  for (const auto& line : asked) EXPECT_EQ(line, "CONNECT 127.0.0.1:" + port);
}

// An install that was ended while it wrote left its temporary file beside the program; the next
// install removes it, and nothing else.
TEST_P(UpdatesTest, InstallRemovesWhatAnEndedInstallLeftBehindAndNothingElse) {
  auto bin = home / "bin";
  // The folder exists before the loop below, so that loop skips it.
  fs::create_directories(bin / ".corvane-tessel.update-Dir123");
  write_file(bin / "corvane-tessel", "old program");
  write_file(home / "elsewhere", "kept");
  const std::vector<std::string> kept = {
      ".corvane-tessel.update-Busy12",  // an install that still runs holds it
      ".corvane-tessel.update-abc",     // not one of our names
      ".corvane-tessel.update-Ab12Cd7", ".other.update-Ab12Cd", "corvane-tessel.update-Ab12Cd",
      ".corvane-tessel.update-Dir123",  // a folder
      ".corvane-tessel.update-Lnk123",  // a link
  };
  for (const auto& name : kept) {
    // Every other kept name becomes a plain file; the link is made next.
    if (!fs::exists(bin / name) && name != ".corvane-tessel.update-Lnk123") write_file(bin / name, "x");
  }
  fs::create_symlink(home / "elsewhere", bin / ".corvane-tessel.update-Lnk123");
  write_file(bin / ".corvane-tessel.update-Ab12Cd", "half a program");
  write_file(bin / ".corvane-tessel.update-zZ09xy", "");
  // An exclusive flock held here stands for an install still running, so this file must survive.
  int busy = ::open((bin / ".corvane-tessel.update-Busy12").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);

  platform::updater::Update update;
  update.version = "0.1.7";
  const std::string package = program();
  // The installer is called directly with the program's path and no further options, without the
  // app or feed.
  auto installed = platform::updater::install(
      update, std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()),
      {bin / "corvane-tessel", {}});
  ::close(busy);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(read_file(bin / "corvane-tessel"), package);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(bin)) left.push_back(entry.path().filename().string());
  auto expected = kept;
  expected.push_back("corvane-tessel");
  // The removed files are gone, and every kept name is there beside the new program.
  EXPECT_THAT(left, ::testing::UnorderedElementsAreArray(expected));
  // The link's target is untouched, so the link was not followed.
  EXPECT_EQ(read_file(home / "elsewhere"), "kept");
}

// The program verifies the package on the bytes it received, whatever the process that fetched them says.
TEST_P(UpdatesTest, APackageForgedOnItsWayFromTheTransferProcessIsRefused) {
  // Only the separate transfer program can be told to hand back other bytes than it received.
  if (GetParam() != TransfersRun::kInTheirOwnProcess) GTEST_SKIP() << "only a transfer process can forge one";
  publish("0.1.7", program(), "version:0.1.7");
  platform::updater::Settings settings{base64_of(dir / "release.pub"), true, "passive", "0.1.6"};
  auto updater = platform::updater::Updater::build(
      settings, {*platform::url::parse(origin() + "/tessel/stable/latest.json")}, {update_limits, transfers()});
  ASSERT_TRUE(updater.ok()) << updater.error();
  // The check runs before the variable is set, so the release document is fetched unaltered.
  auto found = updater->check();
  ASSERT_TRUE(found.ok() && *found) << (found.ok() ? "no update" : found.error());
  ScopedEnv forged("TESSEL_TEST_TRANSFER_CHILD", "forged package");  // "forged" in place of the package
  auto package = updater->download(**found);
  ASSERT_FALSE(package.ok());
  // The bytes handed back fail verification against the signature from the feed, the same error as
  // an altered package on the server.
  EXPECT_EQ(package.error(), "the update signature could not be verified: the signature does not match the data");
}

// Both parameters run every case; the names "InThisProcess" and "InTheirOwnProcess" tell the two
// apart in the test output.
INSTANTIATE_TEST_SUITE_P(Transfers, UpdatesTest,
                         ::testing::Values(TransfersRun::kInThisProcess, TransfersRun::kInTheirOwnProcess),
                         [](const ::testing::TestParamInfo<TransfersRun>& info) {
                           return info.param == TransfersRun::kInThisProcess ? "InThisProcess" : "InTheirOwnProcess";
                         });

}  // namespace
}  // namespace tessel
