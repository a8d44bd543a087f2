#include "platform/dll_search.hpp"

namespace kavrel::platform {

// The dynamic loader of these systems never looks in the program's folder.
void restrict_library_search() {}

}  // namespace kavrel::platform
