// The update path with real parts: a local HTTPS feed (Node.js) behind a certificate authority made
// here with openssl, packages signed here by the real minisign tool, the real self-updater.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/app_context.h"
#include "platform/fake/fake_app.h"
#include "platform/process.h"
#include "platform/updater.h"
#include "src/shell.h"
#include "src/update_commands.h"
#include "src/update_feed.h"
#include "src/updates.h"
#include "tests/unit/test_files.h"

namespace tessel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

constexpr const char* kServer = R"JS(
import https from 'node:https';
import fs from 'node:fs';
const [dir, parent] = [process.argv[2], Number(process.argv[3])];
// Ends with the test program, however that ends.
setInterval(() => { try { process.kill(parent, 0); } catch { process.exit(0); } }, 200);
const server = https.createServer(
  {key: fs.readFileSync(dir + '/server.key'), cert: fs.readFileSync(dir + '/server.pem')}, (req, res) => {
    fs.appendFileSync(dir + '/requests.log', req.url + '\n');
    const route = JSON.parse(fs.readFileSync(dir + '/routes.json', 'utf8'))[req.url];
    if (!route) { res.writeHead(404); res.end(); return; }
    if (route.stall) return;
    if (route.stall_body) { res.writeHead(200, {'content-length': '100000'}); res.write('partial'); return; }
    setTimeout(() => {
      res.writeHead(route.status ?? 200);
      res.end(route.file ? fs.readFileSync(route.file) : '');
    }, route.delay_ms ?? 0);
  });
server.listen(0, '127.0.0.1', () => fs.writeFileSync(dir + '/port.tmp', String(server.address().port)) ||
  fs.renameSync(dir + '/port.tmp', dir + '/port'));
)JS";

using tessel::testing::read_file;
using tessel::testing::write_file;

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

std::string base64_of(const fs::path& file) {
  auto out = file.string() + ".b64";
  EXPECT_EQ(std::system(("base64 -w0 " + file.string() + " > " + out).c_str()), 0);
  return read_file(out);
}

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

bool eventually(const std::function<bool()>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

class UpdatesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = fs::temp_directory_path() / ("tessel-updates-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto d = dir.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    run("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj '/CN=Tessel Test CA'");
    run("openssl req" + ec + "-keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1");
    write_file(dir / "ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext");
    for (const char* key : {"release", "other"}) {
      run(std::string("minisign -G -W -f -p ") + d + "/" + key + ".pub -s " + d + "/" + key + ".key");
    }
    write_file(dir / "routes.json", "{}");
    write_file(dir / "server.mjs", kServer);
    auto spawned =
        platform::ChildProcess::spawn({TESSEL_NODE,
                                       {(dir / "server.mjs").string(), d, std::to_string(::getpid())},
                                       {},
                                       {},
                                       dir / "server.log"});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::ChildProcess>>(spawned));
    server = std::get<std::unique_ptr<platform::ChildProcess>>(std::move(spawned)).release();
    ASSERT_TRUE(eventually([] { return fs::exists(dir / "port"); })) << "the feed server did not start";
    port = read_file(dir / "port");
    platform::updater::testing::trust_extra_ca((dir / "ca.pem").string());
  }

  static void TearDownTestSuite() {
    platform::updater::testing::trust_extra_ca(std::nullopt);
    if (server) {
      (void)server->kill();
      (void)server->wait();
      delete server;
      server = nullptr;
    }
    fs::remove_all(dir);
  }

  void SetUp() override {
    ::unsetenv("CORVANE_DESKTOP_UPDATE_URL");
    ::unsetenv("CORVANE_UPDATE_CHANNEL");
    fs::remove(dir / "requests.log");
    write_file(dir / "routes.json", "{}");
    routes = nlohmann::json::object();
    home = dir / ("home-" + std::to_string(++counter));
    fs::create_directories(home);
    app = make_app(std::make_shared<platform::ManualTime>());
    shell = make_shell(*app);
  }

  void TearDown() override {
    platform::updater::testing::set_limits(std::nullopt);
    app.reset();
  }

  static std::unique_ptr<platform::fake::FakeApp> make_app(
      std::shared_ptr<platform::TimeSource> time, const std::function<void(config::AppContext&)>& edit = {}) {
    auto context = config::build_context();
    auto& updater = context.config.plugins["updater"];
    updater["endpoints"] = {origin() + "/tessel/stable/latest.json"};
    updater["pubkey"] = base64_of(dir / "release.pub");
    if (edit) edit(context);
    return std::make_unique<platform::fake::FakeApp>(std::move(time), std::move(context));
  }

  std::shared_ptr<Shell> make_shell(platform::fake::FakeApp& on) {
    auto s = std::make_shared<Shell>(home, std::nullopt);
    s->attached.set(AttachedDaemon{"http://127.0.0.1:1", "token", nullptr});
    s->send_report = [this](const AttachedDaemon&, const DesktopReport& report, std::shared_ptr<Shell>) {
      std::lock_guard lock(reports_mutex);
      reports.push_back(report);
    };
    on.manage(s);
    return s;
  }

  static std::string origin() { return "https://127.0.0.1:" + port; }

  void route(const std::string& path, nlohmann::json value) {
    routes[path] = std::move(value);
    write_file(dir / "routes.json", routes.dump());
  }

  // Publishes a release at `feed_path`: the package signed by `key` with the trusted comment.
  void publish(const std::string& version, const std::string& package, const std::string& trusted,
               const char* key = "release", const std::string& feed_path = "/tessel/stable/latest.json",
               std::optional<std::string> served_package = std::nullopt) {
    auto file = dir / ("package-" + std::to_string(++counter));
    write_file(file, package);
    run(std::string("minisign -S -s ") + (dir / key).string() + ".key -m " + file.string() + " -t '" +
        trusted + "'");
    auto signature = base64_of(file.string() + ".minisig");
    if (served_package) write_file(file, *served_package);
    nlohmann::json release = {
        {"version", version},
        {"notes", "Better."},
        {"pub_date", "2025-01-31T12:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", origin() + "/pkg/" + file.filename().string()}, {"signature", signature}}}}}};
    write_file(dir / (file.filename().string() + ".json"), release.dump());
    route(feed_path, {{"file", (dir / (file.filename().string() + ".json")).string()}});
    route("/pkg/" + file.filename().string(), {{"file", file.string()}});
  }

  std::vector<std::string> requests() { return lines_of(read_file(dir / "requests.log")); }
  int package_requests() {
    int n = 0;
    for (const auto& r : requests()) n += r.starts_with("/pkg/");
    return n;
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (auto& line : lines_of(read_file(home / "daemon.log"))) {
      // "{seconds} [app] {message}"
      auto tag = line.find("[app] ");
      out.push_back(tag == std::string::npos ? line : line.substr(tag + 6));
    }
    return out;
  }
  std::string check_error() {
    auto result = updates::check_and_download(*app, updates::kUpdateUrlVariable, *shell);
    EXPECT_FALSE(result.ok());
    return result.ok() ? "" : result.error();
  }

  static inline fs::path dir;
  static inline std::string port;
  static inline platform::ChildProcess* server = nullptr;
  static inline int counter = 0;
  nlohmann::json routes;
  fs::path home;
  std::unique_ptr<platform::fake::FakeApp> app;
  std::shared_ptr<Shell> shell;
  std::mutex reports_mutex;
  std::vector<DesktopReport> reports;
};

TEST_F(UpdatesTest, SameOrOlderVersionAndNoContentAreUpToDate) {
  for (const char* version : {"0.1.6", "v0.1.6", "0.1.5"}) {
    publish(version, "pkg", std::string("version:") + version);
    EXPECT_EQ(*updates::check_for_updates_json(*app), R"({"state":"upToDate"})") << version;
  }
  route("/tessel/stable/latest.json", {{"status", 204}});
  EXPECT_EQ(*updates::check_for_updates_json(*app), R"({"state":"upToDate"})");
  // A pre-release of the running version ranks below it.
  app = make_app(std::make_shared<platform::ManualTime>(),
                 [](config::AppContext& c) { c.product.version = *config::parse_semver("0.1.7"); });
  shell = make_shell(*app);
  publish("0.1.7-rc.1+x", "pkg", "version:0.1.7-rc.1+x");
  EXPECT_EQ(*updates::check_for_updates_json(*app), R"({"state":"upToDate"})");
  EXPECT_EQ(package_requests(), 0);
  EXPECT_EQ(updates::update_status_json(*app), R"({"state":"idle"})");
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(UpdatesTest, NewerVersionIsDownloadedOnceReportedAndAnnounced) {
  publish("0.1.7", "new program", "timestamp:1\tversion:0.1.7");
  updates::run_update_pass(*app, updates::kUpdateUrlVariable);
  EXPECT_EQ(updates::pending_version(*shell), "0.1.7");
  EXPECT_THAT(log_lines(), ElementsAre("app updates: 0.1.7 downloaded, installs on restart"));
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
  EXPECT_EQ(std::string(pending->bytes.begin(), pending->bytes.end()), "new program");

  auto asked = requests().size();
  updates::run_update_pass(*app, updates::kUpdateUrlVariable);
  EXPECT_EQ(*updates::check_for_updates_json(*app), R"({"state":"ready","version":"0.1.7"})");
  EXPECT_EQ(updates::update_status_json(*app), R"({"state":"ready","version":"0.1.7"})");
  EXPECT_EQ(requests().size(), asked);
  EXPECT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(app->calls_starting("notify").size(), 1u);
}

TEST_F(UpdatesTest, PageCheckDownloadsLogsAndReportsWithoutNotification) {
  publish("v0.2.0", "new program", "version:v0.2.0");
  EXPECT_EQ(*updates::check_for_updates_json(*app), R"({"state":"ready","version":"v0.2.0"})");
  EXPECT_THAT(log_lines(), ElementsAre("app updates: v0.2.0 downloaded, installs on restart"));
  app->runtime().wait_idle();
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_THAT(app->calls_starting("notify"), IsEmpty());
}

TEST_F(UpdatesTest, RefusedPackagesAreErrorsAndNothingIsKept) {
  const std::string announced = "0.1.7";
  struct Case {
    const char* name;
    const char* key;
    std::string trusted;
    std::optional<std::string> served;
    std::string error;
  };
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
    publish(announced, "new program", c.trusted, c.key, "/tessel/stable/latest.json", c.served);
    auto answer = updates::check_for_updates_json(*app);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_THAT(answer.error(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(updates::update_status_json(*app), R"({"state":"idle"})") << c.name;
  }
  EXPECT_THAT(log_lines(), IsEmpty());  // the page's errors are not logged
}

TEST_F(UpdatesTest, OverridesAndChannelsChooseTheFeed) {
  {
    ScopedEnv env("CORVANE_DESKTOP_UPDATE_URL", "http://127.0.0.1:" + port + "/feed/");
    updates::run_update_pass(*app, updates::kUpdateUrlVariable);
    updates::run_update_pass(*app, updates::kUpdateUrlVariable);
  }
  {
    ScopedEnv env("CORVANE_DESKTOP_UPDATE_URL", "feeds");
    updates::run_update_pass(*app, updates::kUpdateUrlVariable);
  }
  const std::string insecure =
      "app updates: The configured updater endpoint must use a secure protocol like `https`.";
  EXPECT_THAT(log_lines(),
              ElementsAre(insecure, insecure, "app updates: feeds/latest.json: relative URL without a base"));
  EXPECT_THAT(requests(), IsEmpty());

  publish("0.1.6", "pkg", "version:0.1.6", "release", "/tessel/beta/latest.json");
  publish("0.1.6", "pkg", "version:0.1.6", "release", "/override/latest.json");
  {
    ScopedEnv env("CORVANE_UPDATE_CHANNEL", " Beta ");
    EXPECT_TRUE(updates::check_and_download(*app, updates::kUpdateUrlVariable, *shell).ok());
    ScopedEnv override_env("CORVANE_DESKTOP_UPDATE_URL", origin() + "/override//");
    EXPECT_TRUE(updates::check_and_download(*app, updates::kUpdateUrlVariable, *shell).ok());
  }
  EXPECT_THAT(requests(), ElementsAre("/tessel/beta/latest.json", "/override/latest.json"));
}

TEST_F(UpdatesTest, FeedsAreAskedInOrderUntilOneAnswers) {
  app = make_app(std::make_shared<platform::ManualTime>(), [](config::AppContext& c) {
    c.config.plugins["updater"]["endpoints"] = {origin() + "/missing/latest.json",
                                                origin() + "/tessel/stable/latest.json"};
  });
  shell = make_shell(*app);
  publish("0.1.7", "new program", "version:0.1.7");
  EXPECT_EQ(*updates::check_for_updates_json(*app), R"({"state":"ready","version":"0.1.7"})");
  EXPECT_EQ(requests().at(0), "/missing/latest.json");

  route("/tessel/stable/latest.json", {{"status", 500}});
  shell->pending_update.set(std::nullopt);
  EXPECT_EQ(check_error(), "no update endpoint gave a release document: " + origin() +
                               "/missing/latest.json: the feed answered 404 Not Found; " + origin() +
                               "/tessel/stable/latest.json: the feed answered 500 Internal Server Error");
}

TEST_F(UpdatesTest, StalledFeedEndsByItsTimeLimitAndFreesTheLock) {
  platform::updater::Limits limits;
  limits.feed = std::chrono::milliseconds(500);
  platform::updater::testing::set_limits(limits);
  route("/tessel/stable/latest.json", {{"stall", true}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(check_error(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(shell->update_lock.locked());
}

TEST_F(UpdatesTest, StalledDownloadEndsByItsLimits) {
  platform::updater::Limits limits;
  limits.download = std::chrono::seconds(1);
  limits.stall_window = std::chrono::milliseconds(300);
  platform::updater::testing::set_limits(limits);
  publish("0.1.7", "new program", "version:0.1.7");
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

TEST_F(UpdatesTest, PageCheckWaitsForTheBackgroundDownloadAndDownloadsNothing) {
  publish("0.1.7", "new program", "version:0.1.7");
  for (auto& [path, value] : routes.items()) {
    if (path.starts_with("/pkg/")) value["delay_ms"] = 700;
  }
  write_file(dir / "routes.json", routes.dump());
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

TEST_F(UpdatesTest, LoopChecksAtOnceThenHourlyAndStopsAskingOncePending) {
  // The loop never ends, so its application stays alive for the rest of the test program.
  auto time = std::make_shared<platform::ManualTime>();
  auto* loop_app = make_app(time).release();
  auto loop_shell = make_shell(*loop_app);
  route("/tessel/stable/latest.json", {{"status", 204}});
  updates::start_update_loop(*loop_app);
  ASSERT_TRUE(time->wait_for_waiters(1));
  EXPECT_THAT(time->sleeps(), ElementsAre(std::chrono::seconds(3600)));
  EXPECT_EQ(requests().size(), 1u);

  publish("0.1.7", "new program", "version:0.1.7");
  time->advance(std::chrono::seconds(3600));
  ASSERT_TRUE(eventually([&] { return time->sleeps().size() == 2 && time->waiters() == 1; }));
  EXPECT_EQ(updates::pending_version(*loop_shell), "0.1.7");
  auto asked = requests().size();
  time->advance(std::chrono::seconds(3600));
  ASSERT_TRUE(eventually([&] { return time->sleeps().size() == 3 && time->waiters() == 1; }));
  EXPECT_EQ(requests().size(), asked);
  EXPECT_THAT(log_lines(), ElementsAre("app updates: 0.1.7 downloaded, installs on restart"));
}

TEST_F(UpdatesTest, NotConfiguredMeansNoLoopAndUnavailable) {
  auto context = config::build_context();
  context.config.plugins.erase("updater");
  app =
      std::make_unique<platform::fake::FakeApp>(std::make_shared<platform::ManualTime>(), std::move(context));
  shell = make_shell(*app);
  updates::start_update_loop(*app);
  EXPECT_EQ(app->runtime().running_tasks(), 0);
  EXPECT_EQ(updates::update_status_json(*app), R"({"state":"unavailable"})");
  EXPECT_EQ(*updates::check_for_updates_json(*app), R"({"state":"unavailable"})");
  EXPECT_THAT(requests(), IsEmpty());
}

// The installed program is a script that records the arguments it was started with.
constexpr const char* kNewProgram =
    "#!/bin/sh\nd=$(dirname \"$0\")\n{ for a; do printf '%s\\n' \"$a\"; done; } > \"$d/started.tmp\"\n"
    "mv \"$d/started.tmp\" \"$d/started\"\n";

TEST_F(UpdatesTest, InstallReplacesTheProgramAndRelaunchesItAfterThisProcessEnds) {
  publish("0.1.7", kNewProgram, "version:0.1.7");
  ASSERT_TRUE(updates::check_and_download(*app, updates::kUpdateUrlVariable, *shell).ok());
  auto bin = home / "bin";
  fs::create_directories(bin);
  write_file(bin / "corvane-tessel", "old program");
  app->executable = bin / "corvane-tessel";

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
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(bin / "corvane-tessel"), kNewProgram);
  struct stat st {};
  ASSERT_EQ(::stat((bin / "corvane-tessel").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_TRUE(eventually([&] { return fs::exists(bin / "started"); }));
  std::string expected;
  for (const auto& arg : platform::updater::current_arguments()) expected += arg + "\n";
  EXPECT_TRUE(eventually([&] { return read_file(bin / "started") == expected; }));
  EXPECT_EQ(std::distance(fs::directory_iterator(bin), fs::directory_iterator()), 2);  // no temporary left
}

TEST_F(UpdatesTest, FailedInstallPutsTheUpdateBack) {
  publish("0.1.7", kNewProgram, "version:0.1.7");
  ASSERT_TRUE(updates::check_and_download(*app, updates::kUpdateUrlVariable, *shell).ok());
  write_file(home / "not-a-folder", "");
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
  EXPECT_TRUE(updates::install_pending(*app, true).ok());  // nothing pending
  EXPECT_FALSE(app->exit_code());
}

}  // namespace
}  // namespace tessel
