#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace platform {

namespace {

std::string os_error(int code) {
  return std::strerror(code) + std::string(" (os error ") + std::to_string(code) + ")";
}

ExitStatus to_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = static_cast<std::int32_t>(WEXITSTATUS(raw));
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (auto& [k, v] : extra) replaced |= (k == name);
    if (!replaced) env.push_back(std::move(entry));
  }
  for (auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit code " + std::to_string(*code);
  return "signal " + std::to_string(signal);
}

std::variant<std::unique_ptr<ChildProcess>, SpawnError> ChildProcess::spawn(const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    int fd = -1;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      if (fd >= 0) ::close(fd);
    }
  } cleanup{&actions};

  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.output) {
    cleanup.fd = ::open(options.output->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (cleanup.fd < 0) return SpawnError{SpawnError::Stage::Output, os_error(errno)};
    posix_spawn_file_actions_adddup2(&actions, cleanup.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, cleanup.fd, 2);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: no controlling terminal, and signals to our group don't reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argv_text;
  argv_text.push_back(options.program);
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = merged_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return SpawnError{SpawnError::Stage::Start, os_error(rc)};
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
  if (status_) return;
  // Released, not ended: reap it whenever it ends so it leaves no zombie behind.
  pid_t pid = pid_;
  std::thread([pid] {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return std::optional<ExitStatus>(*status_);
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r < 0) return err(os_error(errno));
  if (r == 0) return std::optional<ExitStatus>();
  status_ = to_status(raw);
  return std::optional<ExitStatus>(*status_);
}

Status ChildProcess::kill() {
  if (status_) return err("the process has already exited");
  if (::kill(pid_, SIGKILL) != 0) return err(os_error(errno));
  return {};
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  int raw = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return err(os_error(errno));
  }
  status_ = to_status(raw);
  return *status_;
}

namespace {
struct ProcStat {
  char state;
  pid_t parent;
};

// The state and parent of a process from /proc, none once it is gone.
std::optional<ProcStat> read_stat(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // getline, not a stream iterator: a process that ends while we read gives a read error, which
  // the iterator would throw.
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  ProcStat out;
  long parent;
  if (!(fields >> out.state >> parent)) return std::nullopt;
  out.parent = static_cast<pid_t>(parent);
  return out;
}

std::map<pid_t, std::vector<pid_t>> children_by_parent() {
  std::map<pid_t, std::vector<pid_t>> tree;
  DIR* proc = ::opendir("/proc");
  if (!proc) return tree;
  while (auto* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    if (auto stat = read_stat(static_cast<pid_t>(pid))) tree[stat->parent].push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return tree;
}

// Gone, or a zombie waiting for its parent to collect it.
bool has_ended(pid_t pid) {
  auto stat = read_stat(pid);
  return !stat || stat->state == 'Z' || stat->state == 'X';
}
}  // namespace

void kill_tree(std::uint32_t pid) {
  if (pid == 0) return;
  // Stop the whole tree first so no one forks behind our back, then end it.
  auto tree = children_by_parent();
  std::vector<pid_t> order{static_cast<pid_t>(pid)};
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto it = tree.find(order[i]);
    if (it != tree.end()) order.insert(order.end(), it->second.begin(), it->second.end());
  }
  for (auto p : order) ::kill(p, SIGSTOP);
  for (auto p : order) ::kill(p, SIGKILL);
  // Like the tool it stands in for, return once the processes have ended (or after 5 s).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto p : order) {
    while (!has_ended(p) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace platform

namespace platform {
Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(ec.message());
  return path;
}
}  // namespace platform
