// Child processes on Linux: posix_spawn into a session of their own; process trees read from /proc.

#include "platform/os/process.h"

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

#include "platform/os/error_text.h"
#include "platform/os/linux/process_linux.h"
#include "platform/os/thread_name.h"

extern char** environ;

namespace platform {

namespace {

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

struct ChildProcess::Impl {
  pid_t pid;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::uint32_t ChildProcess::pid() const {
  return static_cast<std::uint32_t>(impl_->pid);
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
    if (cleanup.fd < 0) return SpawnError{SpawnError::Stage::Output, os::errno_text(errno)};
    posix_spawn_file_actions_adddup2(&actions, cleanup.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, cleanup.fd, 2);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  // Nothing else of ours: libraries leave descriptors open across exec (curl's connections among them), and a
  // child that outlives us would hold them, and the connections, open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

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
  if (rc != 0) return SpawnError{SpawnError::Stage::Start, os::errno_text(rc)};
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::make_unique<Impl>(Impl{pid})));
}

ChildProcess::~ChildProcess() {
  if (status_) return;
  // Released, not ended: reap it whenever it ends so it leaves no zombie behind.
  pid_t pid = impl_->pid;
  std::thread([pid] {
    os::name_this_thread("reaper");
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return std::optional<ExitStatus>(*status_);
  int raw = 0;
  pid_t r = ::waitpid(impl_->pid, &raw, WNOHANG);
  if (r < 0) return err(os::errno_text(errno));
  if (r == 0) return std::optional<ExitStatus>();
  status_ = to_status(raw);
  return std::optional<ExitStatus>(*status_);
}

Status ChildProcess::kill() {
  if (status_) return err("the process has already exited");
  if (::kill(impl_->pid, SIGKILL) != 0) return err(os::errno_text(errno));
  return {};
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  int raw = 0;
  while (true) {
    pid_t r = ::waitpid(impl_->pid, &raw, 0);
    if (r == impl_->pid) break;
    if (r < 0 && errno != EINTR) return err(os::errno_text(errno));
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

// The system's largest process id; the kernel's own limit when the setting can't be read.
std::uint32_t max_pid() {
  constexpr std::uint32_t kPidMaxLimit = 4194304;
  std::ifstream in("/proc/sys/kernel/pid_max");
  std::uint64_t value = 0;
  if (!(in >> value) || value == 0 || value > kPidMaxLimit) return kPidMaxLimit;
  return static_cast<std::uint32_t>(value);
}

// The process a thread id belongs to; a process's own id answers itself. None once it is gone.
std::optional<pid_t> thread_group(pid_t id) {
  std::ifstream status("/proc/" + std::to_string(id) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Tgid:")) {
      long group = std::strtol(line.c_str() + 5, nullptr, 10);
      return group > 0 ? std::optional<pid_t>(static_cast<pid_t>(group)) : std::nullopt;
    }
  }
  return std::nullopt;
}
}  // namespace

Lineage current_lineage() {
  Lineage lineage;
  lineage.self = static_cast<std::uint32_t>(::getpid());
  lineage.max_pid = max_pid();
  // The parent is known without /proc; the rest of the chain is read from there, up to the first
  // process (or to 0, the parent outside our PID namespace). Bounded, whatever /proc says.
  pid_t at = ::getppid();
  for (int step = 0; step < 4096 && at > 0; ++step) {
    lineage.ancestors.push_back(static_cast<std::uint32_t>(at));
    auto stat = read_stat(at);
    at = stat ? stat->parent : 0;
  }
  return lineage;
}

Status kill_tree(std::uint32_t pid) {
  return kill_tree(pid, [](std::int32_t target, int signal) { return ::kill(target, signal); });
}

Status kill_tree(std::uint32_t pid, const SignalSender& send_signal) {
  auto lineage = current_lineage();
  if (auto allowed = check_tree_root(pid, lineage); !allowed) return allowed;
  // The root is at most the largest process id, so it is a positive pid_t. A thread's id would end
  // the thread's whole process, which may be ours or an ancestor: only process ids are taken.
  const auto root = static_cast<pid_t>(pid);
  if (auto group = thread_group(root); group && *group != root)
    return err(std::to_string(pid) + " is a thread of process " + std::to_string(*group) + ", not a process");
  // Stop the whole tree first so no one forks behind our back, then end it.
  auto tree = children_by_parent();
  std::vector<pid_t> order{root};
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto it = tree.find(order[i]);
    if (it != tree.end()) order.insert(order.end(), it->second.begin(), it->second.end());
  }
  // A tree read from /proc while it changes could still name us; never signal ourselves or a group.
  std::erase_if(order, [&](pid_t p) { return p <= 0 || static_cast<std::uint32_t>(p) == lineage.self; });
  for (auto p : order) send_signal(p, SIGSTOP);
  for (auto p : order) send_signal(p, SIGKILL);
  // Like the tool it stands in for, return once the processes have ended (or after 5 s).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto p : order) {
    while (!has_ended(p) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return {};
}

namespace {

// The program file as the kernel names it, and whether that name still holds the file this process
// runs. A file that was replaced or removed keeps its last name with " (deleted)" after it; a file of
// that very name may exist too, so the test is the file's identity, not the name.
struct ExecutableName {
  std::filesystem::path path;
  bool current = false;
};

Result<ExecutableName> executable_name() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err("couldn't read /proc/self/exe: " + ec.message());
  struct stat running {}, named {};
  if (::stat("/proc/self/exe", &running) != 0)
    return err("couldn't read /proc/self/exe: " + os::errno_text(errno));
  if (::stat(path.c_str(), &named) == 0 && named.st_dev == running.st_dev && named.st_ino == running.st_ino)
    return ExecutableName{std::move(path), true};
  constexpr std::string_view kGone = " (deleted)";
  std::string text = path.native();
  if (text.ends_with(kGone)) text.resize(text.size() - kGone.size());
  return ExecutableName{std::filesystem::path(std::move(text)), false};
}

}  // namespace

Result<std::filesystem::path> current_executable() {
  auto name = executable_name();
  if (!name) return std::move(name).take_error();
  return std::move(name->path);
}

Result<std::filesystem::path> running_program_file() {
  auto name = executable_name();
  if (!name) return std::move(name).take_error();
  if (!name->current) return err(name->path.string() + " was replaced or removed while the program ran");
  return std::move(name->path);
}

std::string program_file_name(std::string_view stem) {
  return std::string(stem);
}

}  // namespace platform
