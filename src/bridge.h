#pragma once
// The page's way to the program's native commands.

#include <string>

namespace tessel::bridge {

// Run at the start of every document of the main window: gives the daemon's page (served from
// 127.0.0.1) its window.corvaneDesktop object.
const std::string& init_script();

}  // namespace tessel::bridge
