#pragma once
// Names the calling thread, so `ps -L`, `top -H`, debuggers and crash dumps tell the program's threads
// apart. Linux keeps at most 15 bytes of a name: longer ones are cut at a character's boundary. Best
// effort: a system that can't name threads leaves the thread as it was.

#include <string_view>

namespace platform::os {

void name_this_thread(std::string_view name);

}  // namespace platform::os
