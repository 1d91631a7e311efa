// Installing on Linux: the package is the new program file, an ELF program for this machine. It is
// written beside the running one and renamed over it, so the program file is always either the old
// or the new one, whole.

#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include "platform/update/updater.h"

namespace platform::updater {

namespace {

std::string os_error() {
  return std::strerror(errno);
}

// The start of an ELF header, up to and including e_machine: the same in every class.
constexpr std::size_t kElfHead = 20;
constexpr std::size_t kElfMachine = 18;

std::string_view class_name(std::uint8_t elf_class) {
  return elf_class == ELFCLASS32 ? "32-bit" : elf_class == ELFCLASS64 ? "64-bit" : "unknown-class";
}

std::string_view order_name(std::uint8_t data) {
  return data == ELFDATA2LSB ? "little-endian" : data == ELFDATA2MSB ? "big-endian" : "unknown byte order";
}

// e_machine as its header writes it, in the header's own byte order.
unsigned machine_of(std::span<const std::uint8_t> head) {
  const unsigned low = head[kElfMachine], high = head[kElfMachine + 1];
  return head[EI_DATA] == ELFDATA2MSB ? (low << 8) | high : (high << 8) | low;
}

// A process that starts the new program once this one has ended. Between fork and exec only
// async-signal-safe calls are made.
class Relauncher {
 public:
  // Forks the waiter; it blocks on a pipe whose only writer is this process.
  static Result<Relauncher> start(const std::filesystem::path& program,
                                  const std::vector<std::string>& args) {
    std::vector<std::string> strings;
    strings.push_back(program.string());
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return err("couldn't prepare the restart: " + os_error());
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t middle = ::fork();
    if (middle < 0) {
      auto e = os_error();
      ::close(fds[0]);
      ::close(fds[1]);
      if (null_fd >= 0) ::close(null_fd);
      return err("couldn't prepare the restart: " + e);
    }
    if (middle == 0) {
      // The middle process exits at once, so the waiter belongs to no one and leaves no zombie.
      ::setsid();
      if (::fork() != 0) ::_exit(0);
      if (null_fd >= 0) ::dup2(null_fd, 0);
      ::dup2(fds[0], 3);
      ::close_range(4, ~0U, 0);
      char byte;
      ssize_t n;
      do {
        n = ::read(3, &byte, 1);
      } while (n < 0 && errno == EINTR);
      if (n != 0) ::_exit(0);  // a byte: the install was called off
      ::close(3);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    if (null_fd >= 0) ::close(null_fd);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return Relauncher(fds[1]);
  }

  // Called off: the waiter ends without starting anything.
  void cancel() {
    if (fd_ < 0) return;
    char byte = 'x';
    [[maybe_unused]] auto n = ::write(fd_, &byte, 1);
    ::close(fd_);
    fd_ = -1;
  }
  // The pipe stays open until this process ends; its end is the waiter's signal.
  void commit() { fd_ = -1; }

 private:
  explicit Relauncher(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The temporary file an install writes beside the program: "." + the program's name + ".update-"
// and mkstemp's six letters or digits.
std::string temporary_prefix(const std::filesystem::path& executable) {
  return "." + executable.filename().string() + ".update-";
}

bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(),
                     [](unsigned char c) { return std::isalnum(c); });
}

// Removes what installs that were ended while writing left behind: our temporary files beside the
// program that no running install holds (each holds a lock on its own file while it writes).
// Nothing else in the folder is touched, not even a folder or a link of such a name.
void remove_abandoned_temporaries(const std::filesystem::path& executable) {
  auto dir = executable.parent_path();
  auto prefix = temporary_prefix(executable);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (!is_temporary_name(name, prefix)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(it->path().c_str());
    ::close(fd);
  }
}

Status replace_file(const std::filesystem::path& executable, std::span<const std::uint8_t> package) {
  auto dir = executable.parent_path();
  remove_abandoned_temporaries(executable);
  std::string temp = (dir / (temporary_prefix(executable) + "XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return err("couldn't write the new program file in " + dir.string() + ": " + os_error());
  // Marks the file as in use, so that another install's clean-up leaves it alone.
  ::flock(fd, LOCK_EX);
  auto fail = [&](std::string what) -> Status {
    auto e = os_error();
    ::close(fd);
    ::unlink(temp.c_str());
    return err(what + ": " + e);
  };
  std::size_t written = 0;
  while (written < package.size()) {
    auto n = ::write(fd, package.data() + written, package.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("couldn't write the new program file " + temp);
    written += static_cast<std::size_t>(n);
  }
  struct stat old {};
  mode_t mode = ::stat(executable.c_str(), &old) == 0 ? (old.st_mode & 07777) | S_IXUSR : 0755;
  if (::fchmod(fd, mode) != 0) return fail("couldn't make the new program file executable");
  if (::fsync(fd) != 0) return fail("couldn't flush the new program file");
  if (::close(fd) != 0) {
    auto e = os_error();
    ::unlink(temp.c_str());
    return err("couldn't write the new program file " + temp + ": " + e);
  }
  if (::rename(temp.c_str(), executable.c_str()) != 0) {
    auto e = os_error();
    ::unlink(temp.c_str());
    return err("couldn't replace " + executable.string() + ": " + e);
  }
  // Makes the rename itself durable.
  if (int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace

Status check_package(std::span<const std::uint8_t> package) {
  std::array<std::uint8_t, kElfHead> own{};
  {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    if (!self.read(reinterpret_cast<char*>(own.data()), own.size()))
      return err("couldn't read the running program's header to compare the update package with");
  }
  auto refuse = [](const std::string& why) {
    return err("the update package is not a program for this system: " + why);
  };
  if (package.size() < kElfHead || std::memcmp(package.data(), ELFMAG, SELFMAG) != 0)
    return refuse("it is not an ELF program");
  if (package[EI_CLASS] != own[EI_CLASS]) {
    return refuse("it is a " + std::string(class_name(package[EI_CLASS])) + " program, this one is " +
                  std::string(class_name(own[EI_CLASS])));
  }
  if (package[EI_DATA] != own[EI_DATA]) {
    return refuse("it is " + std::string(order_name(package[EI_DATA])) + ", this program is " +
                  std::string(order_name(own[EI_DATA])));
  }
  if (machine_of(package.first(kElfHead)) != machine_of(own)) {
    return refuse("it is built for ELF machine " + std::to_string(machine_of(package.first(kElfHead))) +
                  ", this program for " + std::to_string(machine_of(own)));
  }
  return {};
}

Status install(const Update& update, std::span<const std::uint8_t> package, const InstallTarget& target) {
  if (target.executable.empty()) return err("the program file is unknown");
  std::optional<Relauncher> relauncher;
  if (update.relaunch) {
    auto started = Relauncher::start(target.executable, target.arguments);
    if (!started) return std::move(started).take_error();
    relauncher.emplace(std::move(*started));
  }
  if (auto replaced = replace_file(target.executable, package); !replaced) {
    if (relauncher) relauncher->cancel();
    return replaced;
  }
  if (relauncher) relauncher->commit();
  return {};
}

std::vector<std::string> current_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace platform::updater
