// kavrel_tray: the signed-in user's notification-area icon for the agent.
// It reads no arguments, keeps nothing on disk and writes no log.
#include "build_info.h"
#include "platform/dll_search.hpp"
#include "platform/system.hpp"
#include "tray/shell.hpp"

int main() {
  kavrel::platform::restrict_library_search();
  if (!kavrel::platform::is_windows()) return 1;
  return kavrel::tray::run_tray(KAVREL_PORTAL_ORIGIN);
}
