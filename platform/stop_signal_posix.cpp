#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/stop_signal.hpp"

namespace kavrel::platform {

namespace {

int stop_pipe[2] = {-1, -1};

// Only what a signal handler may do: one write to the pipe.
void on_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void on_stop_request(std::function<void()> on_stop) {
  if (stop_pipe[0] >= 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
  ::fcntl(stop_pipe[1], F_SETFL, O_NONBLOCK);
  std::thread([on_stop = std::move(on_stop)] {
    for (;;) {
      char byte;
      const ssize_t n = ::read(stop_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      on_stop();
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace kavrel::platform
