// Child processes on Windows: the command line a child reads back, its standard handles, folder and
// environment, exit codes, and ending process trees through taskkill (the system's, or for these tests
// a stand-in that records its command line).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/windows/command_line_windows.h"
#include "platform/os/windows/process_windows.h"
#include "platform/os/windows/system_windows.h"
#include "tests/windows/support/windows_test_support.h"

namespace tessel::windows_test {
namespace {

using platform::ChildProcess;
using platform::SpawnError;
using platform::SpawnOptions;
using ::testing::HasSubstr;

// One row of the quoting table: the argument as the child should read it back, and the exact text
// quote_argument must turn it into; name labels the case in test output.
struct QuoteCase {
  const char* name;
  std::wstring argument;
  std::wstring quoted;
};

// Lets gtest print a failing case by its name rather than as its raw bytes.
void PrintTo(const QuoteCase& c, std::ostream* out) {
  *out << c.name;
}

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

// Worked case BackslashesBeforeQuote: a, two backslashes, a quote, b; each backslash before the
// quote is doubled and one more escapes the quote, giving five backslashes then the quote, all
// inside quotes because a quote forces quoting. Backslashes not followed by a quote stay single,
// as in BackslashesInside and BackslashesWithoutQuotes; only backslashes ending a quoted argument
// are doubled, as in TrailingBackslash.
const QuoteCase kQuoteCases[] = {
    {"Plain", L"--hidden", L"--hidden"},
    {"Empty", L"", L"\"\""},
    {"Blank", L"a b", L"\"a b\""},
    {"Tab", L"a\tb", L"\"a\tb\""},
    {"Quote", L"say \"hi\"", L"\"say \\\"hi\\\"\""},
    {"QuoteAlone", L"\"", L"\"\\\"\""},
    {"BackslashesInside", L"C:\\Program Files\\x", L"\"C:\\Program Files\\x\""},
    {"BackslashesWithoutQuotes", L"C:\\dir\\", L"C:\\dir\\"},
    {"TrailingBackslash", L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
    {"TrailingBackslashes", L"a b\\\\", L"\"a b\\\\\\\\\""},
    {"BackslashesBeforeQuote", L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
    {"NonAscii", L"Gr\u00fc\u00dfe \u03a9", L"\"Gr\u00fc\u00dfe \u03a9\""},
};

TEST_P(QuoteTest, QuotesSoTheSystemParserReadsTheArgumentBack) {
  const auto& c = GetParam();
  EXPECT_EQ(platform::windows::quote_argument(c.argument), c.quoted);
  int count = 0;
  // The quoted argument sits between a program name and a further word, so the check also catches
  // a closing quote or trailing backslash that swallows the next word: exactly three arguments
  // must come out.
  std::wstring line = L"program " + platform::windows::quote_argument(c.argument) + L" next";
  // CommandLineToArgvW returns the whole argv as one block, which is why a single LocalFree below
  // releases it.
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(std::wstring(argv[1]), c.argument);
  EXPECT_EQ(std::wstring(argv[2]), L"next");
  ::LocalFree(argv);
}

INSTANTIATE_TEST_SUITE_P(Arguments, QuoteTest, ::testing::ValuesIn(kQuoteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuoteProgramTest, QuotesANameWithBlanksAndRefusesOneWithAQuote) {
  using platform::windows::quote_program;
  // A name without blanks stays bare; an empty name still becomes a pair of quotes so it remains
  // one token.
  EXPECT_EQ(quote_program(L"taskkill"), L"taskkill");
  EXPECT_EQ(quote_program(L"C:\\Program Files\\node.exe"), L"\"C:\\Program Files\\node.exe\"");
  EXPECT_EQ(quote_program(L""), L"\"\"");
  // An empty result means refused; spawning such a program fails at its start, as the
  // QuoteInTheProgram failure case below checks.
  EXPECT_EQ(quote_program(L"C:\\x\" --inspect \"y"), L"") << "a quote would end the name early";
}

// test_child with these arguments.
SpawnOptions child(std::vector<std::string> args) {
  // Only the program and its arguments are set, so each test changes just the option it checks.
  SpawnOptions options;
  options.program = platform::os::path_text(test_child());
  options.args = std::move(args);
  return options;
}

// Starts test_child (or another program) and records what it saw in a file of the test's own.
class SpawnTest : public ::testing::Test {
 protected:
  // Turns the variant spawn returns into a pointer: on a SpawnError the test is marked failed with
  // the system's text and null comes back, so callers guard with ASSERT_TRUE or an early return.
  std::unique_ptr<ChildProcess> start(SpawnOptions options) {
    auto started = ChildProcess::spawn(options);
    if (auto* failure = std::get_if<SpawnError>(&started)) {
      ADD_FAILURE() << "couldn't start: " << failure->text;
      return nullptr;
    }
    return std::move(std::get<std::unique_ptr<ChildProcess>>(started));
  }

  // The record test_child writes: its lines, after it has ended with 0.
  std::vector<std::string> run_and_record(SpawnOptions options) {
    auto started = start(std::move(options));
    if (!started) return {};
    // Waiting first matters: test_child writes the record before it ends. A status other than
    // success is reported, but the lines read are still returned.
    auto status = started->wait();
    EXPECT_TRUE(status.ok() && status->success());
    std::vector<std::string> lines;
    std::string text = read_file(record_);
    // Splits on newlines without yielding an empty last line: for "a\nb\n", at goes 0, 2, 4 and
    // stops at the size, giving "a" and "b"; without the final newline find returns npos, substr
    // takes the rest and at jumps to the end.
    for (std::size_t at = 0; at < text.size();) {
      auto end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  TempFolder folder_;
  // Members initialise in declaration order, so folder_ must precede record_, and record_ precede
  // record_env_, which names this file to test_child through TESSEL_CHILD_RECORD for as long as
  // the fixture lives.
  std::filesystem::path record_ = folder_.path() / L"record";
  ScopedEnv record_env_{L"TESSEL_CHILD_RECORD", record_.native()};
};

TEST_F(SpawnTest, TheChildReadsBackEveryArgumentAsGiven) {
  std::vector<std::string> args = {"plain",        "",         "a b",       "say \"hi\"",
                                   "C:\\my dir\\", "a\\\\\"b", "tab\there", "Gr\u00fc\u00dfe \u03a9",
                                   "--hidden"};
  auto lines = run_and_record(child(args));
  std::vector<std::string> expected;
  for (const auto& arg : args) expected.push_back("arg=" + arg);
  ASSERT_GE(lines.size(), expected.size());
  // Only the leading lines are compared, because the record goes on with cwd, home and the other
  // fields after the arguments.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
}

TEST_F(SpawnTest, StartsInTheFolderWithTheVariableSetOnceAndInputFromTheNullDevice) {
  auto work = folder_.path() / L"w\u00f6rk dir";
  std::filesystem::create_directories(work);
  // A variable of the same name in other letters is the same variable on Windows: it is replaced.
  ScopedEnv old(L"corvane_tessel_home", L"C:\\old");
  auto options = child({});
  options.cwd = work;
  // The name is given in upper case while the inherited one is lower case; homes=1 shows the child
  // sees a single entry for it, and stdin=0 that reading its standard input returned no bytes
  // rather than "none".
  options.env = {{"CORVANE_TESSEL_HOME", "C:\\h\u00f6me"}};
  auto lines = run_and_record(options);
  EXPECT_THAT(lines,
              ::testing::IsSupersetOf(std::vector<std::string>{"cwd=" + platform::os::path_text(work),
                                                               "home=C:\\h\u00f6me", "homes=1", "stdin=0"}));
}

TEST_F(SpawnTest, OutputAndErrorAreAppendedToTheLogNeverTruncatingIt) {
  auto log = folder_.path() / L"daemon.log";
  // The log starts with a line of its own; each of the two runs then appends "out" and "err", so a
  // truncating open would lose lines.
  std::ofstream(log, std::ios::binary) << "earlier line\n";
  auto options = child({});
  options.output = log;
  run_and_record(options);
  run_and_record(options);
  EXPECT_EQ(read_file(log), "earlier line\nout\nerr\nout\nerr\n");
}

TEST_F(SpawnTest, TheLogIsCreatedWhenMissingAndStaysOpenToOthers) {
  auto log = folder_.path() / L"new.log";
  // The sleeping child writes nothing for two seconds, so the log holds only what this test
  // appends.
  auto options = child({"sleep", "2000"});
  options.output = log;
  auto sleeper = start(options);
  ASSERT_TRUE(sleeper);
  EXPECT_TRUE(std::filesystem::exists(log));
  // While the child holds it, this program still appends its own lines, and the file may be renamed.
  std::ofstream(log, std::ios::binary | std::ios::app) << "ours\n";
  EXPECT_EQ(read_file(log), "ours\n");
  EXPECT_TRUE(::MoveFileW(log.c_str(), (folder_.path() / L"moved.log").c_str()));
  // Ending and reaping the child keeps it from outliving the test's folder.
  ASSERT_TRUE(sleeper->kill().ok());
  (void)sleeper->wait();
}

TEST_F(SpawnTest, AProgramWithoutAFolderIsFoundBesideThisProgram) {
  auto options = child({"found"});
  // A bare name with no folder and no .exe; the recorded argument shows the right program started.
  options.program = "test_child";
  auto lines = run_and_record(options);
  EXPECT_THAT(lines, ::testing::Contains("arg=found"));
}

TEST_F(SpawnTest, OnlyTheStandardHandlesAreInherited) {
  // An inheritable, manual-reset event created signalled, its handle value passed to the child as
  // text. Had the child inherited it, that value would name the same event there and ResetEvent
  // would clear it, so finding it still signalled shows it was not inherited.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  platform::windows::Handle event(::CreateEventW(&inheritable, TRUE, TRUE, nullptr));
  ASSERT_TRUE(event);
  auto value = std::to_string(reinterpret_cast<std::uintptr_t>(event.get()));
  auto resetter = start(child({"reset", value}));
  ASSERT_TRUE(resetter);
  ASSERT_TRUE(resetter->wait().ok());
  // A zero timeout only polls: WAIT_OBJECT_0 means the event is still signalled.
  EXPECT_EQ(::WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0) << "the child reset our event";
}

// One way spawning must fail: the program, an optional log, the stage expected to fail and a part
// of the text it must give.
struct SpawnFailure {
  const char* name;
  std::string program;
  std::optional<std::filesystem::path> output;
  SpawnError::Stage stage;
  std::string text;  // a part of the error text
};

void PrintTo(const SpawnFailure& c, std::ostream* out) {
  *out << c.name;
}

class SpawnFailureTest : public ::testing::TestWithParam<SpawnFailure> {};

TEST_P(SpawnFailureTest, FailsWithTheSystemsTextAndItsStage) {
  SpawnOptions options;
  options.program = GetParam().program;
  options.output = GetParam().output;
  auto started = ChildProcess::spawn(options);
  auto* failure = std::get_if<SpawnError>(&started);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->stage, GetParam().stage);
  EXPECT_THAT(failure->text, HasSubstr(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Options, SpawnFailureTest,
    ::testing::Values(
        SpawnFailure{
            "NoSuchProgram", "C:\\windows\\no-such-node.exe", {}, SpawnError::Stage::Start, "(os error 2)"},
        SpawnFailure{
            "NoSuchProgramOnTheSearch", "no-such-program", {}, SpawnError::Stage::Start, "(os error 2)"},
        SpawnFailure{
            "QuoteInTheProgram", "C:\\x\" --inspect \"y", {}, SpawnError::Stage::Start, "(os error 123)"},
        SpawnFailure{"LogInAMissingFolder", "cmd", "C:\\no\\such\\folder\\daemon.log",
                     SpawnError::Stage::Output, "(os error 3)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ExitCase {
  const char* name;
  std::string code;
  int expected;
};

void PrintTo(const ExitCase& c, std::ostream* out) {
  *out << c.name;
}

// SpawnTest supplies start() and the record variable, WithParamInterface the exit case.
class ExitCodeTest : public SpawnTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitCodeTest, ReadsTheExitCodeAsASigned32BitNumber) {
  auto exiting = start(child({"exit", GetParam().code}));
  ASSERT_TRUE(exiting);
  auto status = exiting->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, GetParam().expected);
  EXPECT_EQ(status->describe(), "exit code " + std::to_string(GetParam().expected));
  // After wait, try_wait must keep answering with the same status rather than none.
  auto polled = exiting->try_wait();
  ASSERT_TRUE(polled.ok() && polled->has_value()) << "the status stays known";
  EXPECT_EQ((*polled)->code, GetParam().expected);
}

// Codes are read as a signed 32-bit number: 4294967295 has all 32 bits set and reads as -1, and
// 3221225477 minus 4294967296 gives -1073741819; 256 shows more than the low byte is kept.
INSTANTIATE_TEST_SUITE_P(Codes, ExitCodeTest,
                         ::testing::Values(ExitCase{"Zero", "0", 0}, ExitCase{"Three", "3", 3},
                                           ExitCase{"AboveAByte", "256", 256},
                                           ExitCase{"AllOnes", "4294967295", -1},
                                           ExitCase{"AccessViolation", "3221225477", -1073741819}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpawnTest, ARunningChildHasNoStatusUntilItIsEndedWithCodeOne) {
  auto sleeper = start(child({"sleep", "60000"}));
  ASSERT_TRUE(sleeper);
  // A running child gives a successful try_wait with no value, keeping "still running" apart from
  // an error.
  auto running = sleeper->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(sleeper->kill().ok());
  auto status = sleeper->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 1);
  EXPECT_FALSE(sleeper->kill().ok()) << "an ended child can't be ended again";
}

TEST_F(SpawnTest, ReleasingAChildLeavesItRunning) {
  auto sleeper = start(child({"sleep", "60000"}));
  ASSERT_TRUE(sleeper);
  // A handle of the test's own, opened before the child object is released, so the process can
  // still be watched and ended afterwards.
  platform::windows::Handle process(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, sleeper->pid()));
  ASSERT_TRUE(process);
  sleeper.reset();
  // Timing out after 200 ms means the process still lives after its ChildProcess is gone; it is
  // then ended by hand.
  EXPECT_EQ(::WaitForSingleObject(process.get(), 200), WAIT_TIMEOUT);
  ::TerminateProcess(process.get(), 1);
}

TEST(TaskkillTest, IsTheSystemFoldersOwnByFullPath) {
  // Never a bare name: that is looked for in the program's folder and the working folder first.
  EXPECT_EQ(platform::windows::taskkill_program(), system_program(L"taskkill.exe"));
  EXPECT_TRUE(std::filesystem::exists(platform::windows::taskkill_program()));
}

// kill_tree runs a stand-in for taskkill here, which records the command line it was given.
class KillTreeTest : public SpawnTest {
 protected:
  platform::Status kill_tree(std::uint32_t pid) { return platform::kill_tree(pid, stand_in_); }

  std::filesystem::path stand_in_ = programs_folder() / L"stand_in_taskkill.exe";
  std::filesystem::path taskkill_record_ = folder_.path() / L"taskkill";
  ScopedEnv taskkill_env_{L"TESSEL_TASKKILL_RECORD", taskkill_record_.native()};
};

TEST_F(KillTreeTest, RunsTaskkillOnTheWholeTreeByForce) {
  auto sleeper = start(child({"sleep", "60000"}));
  ASSERT_TRUE(sleeper);
  ASSERT_TRUE(kill_tree(sleeper->pid()).ok());
  // The record is the command line exactly as handed over: /T takes the whole tree and /F forces
  // the end.
  EXPECT_EQ(read_file(taskkill_record_), "taskkill /PID " + std::to_string(sleeper->pid()) + " /T /F");
  ASSERT_TRUE(sleeper->kill().ok());  // the stand-in ended nothing
  (void)sleeper->wait();
}

TEST_F(KillTreeTest, RunsNothingForARootThatIsNoProcess) {
  auto ended = start(child({"exit", "0"}));
  ASSERT_TRUE(ended);
  auto pid = ended->pid();
  (void)ended->wait();
  ended.reset();  // its id names no process now
  // A root that no longer exists counts as done, not as an error, and taskkill is not run.
  EXPECT_TRUE(kill_tree(pid).ok());
  EXPECT_FALSE(std::filesystem::exists(taskkill_record_));
}

TEST_F(KillTreeTest, RefusesThisProgramItsAncestorsAndTheSystem) {
  auto lineage = platform::current_lineage();
  EXPECT_EQ(lineage.self, ::GetCurrentProcessId());
  // Each refusal carries its own text and, as checked after the loop, comes before taskkill would
  // be run.
  for (auto [pid, error] : std::vector<std::pair<std::uint32_t, std::string>>{
           {0, "0 is not a process id"},
           {4, "process 4 is the system's first process"},
           {lineage.self, "process " + std::to_string(lineage.self) + " is this program"},
           {4294967295u, "4294967295 is above the largest process id (67108860)"}}) {
    // Labels any failure inside the loop with the pid being tried.
    SCOPED_TRACE(pid);
    auto killed = kill_tree(pid);
    ASSERT_FALSE(killed.ok());
    EXPECT_EQ(killed.error(), error);
  }
  EXPECT_FALSE(std::filesystem::exists(taskkill_record_));
}

TEST_F(KillTreeTest, AChildMayNotEndItsParent) {
  // The child finds this program among its ancestors through its own process snapshot.
  auto self = std::to_string(::GetCurrentProcessId());
  // The child runs kill_tree on this program's id and records the answer, "ok" or the error, in
  // the test's record file.
  auto killer = start(child({"kill-tree", self}));
  ASSERT_TRUE(killer);
  (void)killer->wait();
  EXPECT_EQ(read_file(record_), "process " + self + " is an ancestor of this program");
  EXPECT_FALSE(std::filesystem::exists(taskkill_record_));
}

TEST(ProgramTest, KnowsItsOwnFileAndTheNamesOfPrograms) {
  auto executable = platform::current_executable();
  ASSERT_TRUE(executable.ok());
  EXPECT_EQ(executable->filename(), L"windows_tests.exe");
  EXPECT_TRUE(executable->is_absolute());
  // program_file_name adds the .exe suffix to a bare name.
  EXPECT_EQ(platform::program_file_name("node"), "node.exe");
}

}  // namespace
}  // namespace tessel::windows_test
