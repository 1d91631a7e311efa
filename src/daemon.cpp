/*
 * Works out where the daemon keeps its files and how to launch it. daemon_home picks the home
 * folder from the environment. daemon_command turns a home and a resource folder into the node
 * program, the script path and the arguments. It passes paths through plain_path and absolute_home
 * so the daemon gets paths it can use from its own working folder. read_token reads the bearer
 * token from the home, and kill_tree forwards to the platform.
 */
#include "src/daemon.h"

#include "platform/formats/utf8.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "src/text.h"

namespace tessel {

std::filesystem::path daemon_home() {
  // An explicit home is used as given, with no "Corvane/Ostrel" appended.
  if (auto home = platform::os::env_path("CORVANE_TESSEL_HOME")) return *home;
  std::filesystem::path base;
  if (auto local = platform::os::env_path("LOCALAPPDATA")) {
    base = *local;
  } else if (auto profile = platform::os::env_path("USERPROFILE")) {
    base = *profile / "AppData" / "Local";
  } else if (auto data = platform::os::local_data_dir()) {
    base = *data;  // where the environment names no folder, the system's own one
  }
  return base / "Corvane" / "Ostrel";
}

namespace daemon {

std::filesystem::path absolute_home(const std::filesystem::path& home) {
  if (home.is_absolute()) return home;
  std::error_code ec;
  auto working = std::filesystem::current_path(ec);
  // When the working folder can't be read, a relative home is returned unchanged.
  if (ec) return home;
  return home.empty() ? working : working / home;
}

std::filesystem::path plain_path(const std::filesystem::path& path) {
  const std::string text = platform::os::path_text(path);
  constexpr std::string_view verbatim = R"(\\?\)";
  constexpr std::string_view unc = R"(UNC\)";
  // The size check keeps substr(4, 4) within the text. For example, "\\?\C:\x\tessel.mjs" becomes
  // "C:\x\tessel.mjs", while "\\?\UNC\..." is kept, since cutting four characters would leave a
  // path starting "UNC\".
  if (text.size() >= verbatim.size() && std::string_view(text).substr(0, 4) == verbatim &&
      std::string_view(text).substr(4, 4) != unc) {
    return path.native().substr(4);  // not through the text, which has no room for a lone surrogate
  }
  return path;
}

platform::Result<std::string> read_token(const std::filesystem::path& home) {
  auto content = platform::os::read_file(home / "token", kMaxDaemonFile);
  if (!content) return platform::err("couldn't read Tessel's token: " + content.error());
  // Invalid UTF-8 is refused instead of being passed on into an authorization header.
  if (!platform::utf8::is_valid(*content))
    return platform::err("couldn't read Tessel's token: stream did not contain valid UTF-8");
  // Surrounding Unicode whitespace is trimmed, such as a trailing newline.
  return std::string(trim_unicode_whitespace(*content));
}

platform::Result<DaemonCommand> daemon_command(const std::filesystem::path& home,
                                               const std::optional<std::filesystem::path>& resource_dir) {
  auto node = platform::os::env_path("CORVANE_TESSEL_NODE");
  auto entry_override = platform::os::env_path("CORVANE_TESSEL_ENTRY");
  auto executable = platform::current_executable();
  if (!executable || !executable->has_parent_path()) return platform::err("couldn't find the app's folder");
  auto app_folder = executable->parent_path();

  auto program = node ? *node : app_folder / platform::program_file_name("node");
  std::filesystem::path entry;
  // Entry order: CORVANE_TESSEL_ENTRY, then the resource folder's tessel/tessel.mjs; with neither
  // there is no daemon to start.
  if (entry_override) {
    entry = *entry_override;
  } else if (resource_dir) {
    entry = *resource_dir / "tessel" / "tessel.mjs";
  } else {
    return platform::err("couldn't find Tessel's daemon (tessel.mjs)");
  }

  DaemonCommand command;
  auto entry_path = plain_path(entry);
  using platform::os::path_text;
  command.args = {path_text(entry_path),          "daemon",        "--home",
                  path_text(absolute_home(home)), "--launched-by", "desktop"};
  command.program = path_text(plain_path(program));
  // A bare script name has no parent folder, and then the child inherits this program's working
  // folder.
  if (auto entry_folder = entry_path.parent_path(); !entry_folder.empty()) command.current_dir = entry_folder;
  return command;
}

platform::Status kill_tree(std::uint32_t pid) {
  return platform::kill_tree(pid);
}

}  // namespace daemon
}  // namespace tessel
