#include "platform/stop_signal.hpp"

namespace kavrel::platform {

void on_stop_request(std::function<void()>) {}

}  // namespace kavrel::platform
