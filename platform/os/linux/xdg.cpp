/*
 * Finds the per-user XDG base folders and reads, writes and removes the desktop autostart entry.
 * Each base folder is its variable when that holds an absolute path, else the home folder plus a
 * fixed suffix, and autostart_dir builds on config_home. autostart_entry builds the entry text
 * through quote_exec_argument and escape_value. parse_desktop_entry undoes that with trim and
 * unescape_value, and autostart_enabled uses it to judge an existing file. enable_autostart
 * publishes the text by renaming a temporary file over the entry.
 */
#include "platform/os/linux/xdg.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace platform::xdg {

namespace fs = std::filesystem;

namespace {

std::string describe_errno(int error) {
  return std::generic_category().message(error);
}

// HOME counts only when it is an absolute path; otherwise the password entry of the real user id
// supplies the home folder, and neither giving an absolute path is an error.
Result<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
  // The entry's strings live in this buffer; a nonzero return from getpwuid_r, such as a buffer
  // too small, falls through to the error.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return err("couldn't determine the home folder: HOME is not set and the user has no entry");
}

// A base folder from its variable; relative values are invalid and must be ignored.
Result<fs::path> base_dir(const char* variable, const char* fallback) {
  // A relative value is skipped, not joined: with XDG_CONFIG_HOME=conf and HOME=/home/u,
  // config_home gives /home/u/.config.
  if (const char* value = std::getenv(variable); value && *value == '/') return fs::path(value);
  auto home = home_dir();
  if (!home) return std::move(home).take_error();
  return *home / fallback;
}

// Reverses the escapes \s, \n, \t, \r and \\; for example a\sb becomes "a b", and a backslash at
// the very end is copied as it is.
std::string unescape_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\\' || i + 1 == value.size()) {
      out += c;
      continue;
    }
    // The ++i consumes the escaped character, so the loop resumes after it.
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:  // not an escape of the file format (e.g. ";" in lists): keep it as written
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

// Blanks and tabs go from both ends, a carriage return only from the end, so CRLF files parse like
// LF files.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

Result<fs::path> config_home() {
  return base_dir("XDG_CONFIG_HOME", ".config");
}

Result<fs::path> data_home() {
  return base_dir("XDG_DATA_HOME", ".local/share");
}

Result<fs::path> cache_home() {
  return base_dir("XDG_CACHE_HOME", ".cache");
}

Result<fs::path> autostart_dir() {
  auto base = config_home();
  if (!base) return std::move(base).take_error();
  return *base / "autostart";
}

// Example: 50%$x becomes "50%%\$x", double quotes included.
std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // a lone % would start a field code
    out += c;
  }
  out += '"';
  return out;
}

// Only a blank at position 0 becomes \s, because parse_desktop_entry trims leading blanks off a
// value while inner blanks survive.
std::string escape_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The Exec value is quoted as an argument first and then escaped as a file value, and a reader
// removes the two layers in the opposite order.
std::string autostart_entry(std::string_view name, const fs::path& executable) {
  std::string entry = "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Version=1.0\n";
  entry += "Name=" + escape_value(name) + "\n";
  // GLib looks the program up before it expands field codes, so a "%%" in the program's own path makes
  // it refuse the entry; "env" runs it from an argument, where "%%" is read back as "%".
  std::string exec = quote_exec_argument(executable.native()) + " --hidden";
  // Example: /opt/a%b/app gives Exec=env "/opt/a%%b/app" --hidden.
  if (executable.native().find('%') != std::string::npos) exec = "env " + exec;
  entry += "Exec=" + escape_value(exec) + "\n";
  entry += "Terminal=false\n";
  entry += "StartupNotify=false\n";
  return entry;
}

// Keys count only inside a [Desktop Entry] group; comments and lines without = are skipped, and
// emplace keeps the first value of a repeated key. found stays true once such a header was seen,
// even after a later group ends it.
std::optional<std::map<std::string, std::string>> parse_desktop_entry(std::string_view text) {
  std::map<std::string, std::string> keys;
  bool in_group = false, found = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // A last line without a newline is taken whole and empties the text, which ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other header closes the group, so keys of a following group are not read as entry
      // keys.
      in_group = line == "[Desktop Entry]";
      found = found || in_group;
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    keys.emplace(std::string(trim(line.substr(0, eq))), unescape_value(trim(line.substr(eq + 1))));
  }
  if (!found) return std::nullopt;
  return keys;
}

// A missing file means disabled rather than an error; any other open or read failure is an error.
Result<bool> autostart_enabled(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return err("couldn't read " + path.string() + ": " + describe_errno(errno));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close can overwrite it.
      int error = errno;
      ::close(fd);
      return err("couldn't read " + path.string() + ": " + describe_errno(error));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto keys = parse_desktop_entry(text);
  // The session skips a file without the group, one marked Hidden, and GNOME one it switched off.
  if (!keys) return false;
  auto is = [&](const char* key, const char* value) {
    auto found = keys->find(key);
    return found != keys->end() && found->second == value;
  };
  // Only the exact values count: Hidden=True or X-GNOME-Autostart-enabled=0 leave the entry
  // enabled.
  return !is("Hidden", "true") && !is("X-GNOME-Autostart-enabled", "false");
}

// Writes into a mkstemp file beside the target, so the rename stays on one filesystem and replaces
// the old entry in one step.
Status enable_autostart(const fs::path& path, std::string_view name, const fs::path& executable) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return err("couldn't create " + path.parent_path().string() + ": " + ec.message());

  std::string text = autostart_entry(name, executable);
  // mkstemp replaces the six X's in place, so temp must be a writable buffer; afterwards it names
  // the temporary file for unlink and rename.
  std::string temp = path.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return err("couldn't write " + path.string() + ": " + describe_errno(errno));
  // Closes and removes the temporary file, so a failed write leaves no partial file beside the
  // entry.
  auto fail = [&](int error) -> Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return err("couldn't write " + path.string() + ": " + describe_errno(error));
  };
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file readable by its owner only, so it is widened to 0644; fsync makes the
  // contents durable before the rename publishes them.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return err("couldn't write " + path.string() + ": " + describe_errno(error));
  }
  // A failed rename leaves the old entry untouched, and only the temporary file is removed.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return err("couldn't write " + path.string() + ": " + describe_errno(error));
  }
  return {};
}

Status disable_autostart(const fs::path& path) {
  // Removing an entry that is already gone counts as success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return err("couldn't remove " + path.string() + ": " + describe_errno(errno));
  return {};
}

}  // namespace platform::xdg
