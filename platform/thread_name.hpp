// Thread names, for debuggers and process viewers.
#pragma once

#include <string>

namespace kavrel::platform {

// Names the calling thread.
void set_current_thread_name(const std::string& name);

}  // namespace kavrel::platform
