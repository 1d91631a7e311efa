#include "platform/os/thread_name.h"

#include <pthread.h>

#include <string>

namespace platform::os {

void name_this_thread(std::string_view name) {
  constexpr std::size_t kMax = 15;  // the kernel's limit without the terminating zero
  std::size_t size = name.size();
  if (size > kMax) {
    size = kMax;
    // Back off the continuation bytes of a UTF-8 character that would be cut.
    while (size > 0 && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80) --size;
  }
  std::string text(name.substr(0, size));
  ::pthread_setname_np(::pthread_self(), text.c_str());
}

}  // namespace platform::os
