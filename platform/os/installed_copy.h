#pragma once
// Whether the running program file is a copy an installer put in place, as this system marks one: the
// program's first run after an install may then turn on starting with the session.

#include <filesystem>

namespace platform::os {

// `program` is the running program file; an unreadable folder counts as no install.
bool is_installed_copy(const std::filesystem::path& program);

}  // namespace platform::os
