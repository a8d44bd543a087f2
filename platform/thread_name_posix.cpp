#include "platform/thread_name.hpp"

#include <pthread.h>

namespace kavrel::platform {

void set_current_thread_name(const std::string& name) {
  // Linux keeps at most 15 characters.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace kavrel::platform
