// An orderly stop asked for from outside the process.
#pragma once

#include <functional>

namespace kavrel::platform {

// From now on a stop request calls `on_stop` (once per request, on a thread
// of its own, never inside a signal handler): SIGTERM and SIGINT elsewhere
// than Windows. On Windows a scheduled task is ended without a request, so
// this does nothing there. Call it once per process.
void on_stop_request(std::function<void()> on_stop);

}  // namespace kavrel::platform
