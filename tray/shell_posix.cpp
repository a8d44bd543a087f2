// Systems without a notification area of this kind: there is no tray.
#include "tray/shell.hpp"

namespace kavrel::tray {

bool acquire_single_instance() { return true; }

BoxAnswer message(const std::string&, const std::string&, BoxStyle) { return BoxAnswer::None; }

int run_tray(const std::string&) { return 1; }

}  // namespace kavrel::tray
