#include "platform/process.hpp"
#include "platform/process_detail.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/failure.hpp"
#include "platform/os_posix.hpp"

extern char** environ;

namespace kavrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_os_error(int code) { throw Failure(FailureKind::OSError, posix::os_error_text(code)); }

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Close-on-exec, so that a child started on another thread at the same
// moment does not inherit these ends.
void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno);
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // A clean signal state.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// This process's environment without WITHHELD_VARIABLE, as the pointers
// posix_spawn takes (into the strings of `environ`, which stay put while the
// child is created), with `extra` in place of the variables of their names;
// `storage` holds the texts of those.
std::vector<char*> child_environment(ChildEnvironment which = ChildEnvironment::without_token,
                                     const NameValues& extra = {}, std::vector<std::string>* storage = nullptr) {
  std::vector<char*> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (which == ChildEnvironment::without_token && name == WITHHELD_VARIABLE) continue;
    if (std::any_of(extra.begin(), extra.end(), [&](const auto& variable) { return variable.first == name; })) continue;
    out.push_back(*entry);
  }
  if (storage) {
    storage->clear();
    storage->reserve(extra.size());
    for (const auto& [name, value] : extra) {
      storage->push_back(name + "=" + value);
      out.push_back(storage->back().data());
    }
  }
  out.push_back(nullptr);
  return out;
}

std::uint32_t exit_status(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 1;
}

}  // namespace

CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         const RunOptions& options) {
  if (argv.empty()) throw Failure(FailureKind::OSError, "No program to run");
  check_extra_environment(options.extra_environment, options.environment);
  const bool decode = options.decode;
  const std::size_t kept_bytes = options.kept_bytes;
  Fd out_read, out_write, err_read, err_write;
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.fd, 2);
  // The priority is left as it is here: the spawn cannot lower it before
  // the program runs, and the programs started below normal run on Windows.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args = c_argv(argv);
  std::vector<std::string> extra;
  std::vector<char*> env = child_environment(options.environment, options.extra_environment, &extra);
  pid_t pid = -1;
  if (const int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), env.data()); rc != 0)
    throw_os_error(rc);
  const Clock::time_point deadline = Clock::now() + limit;
  out_write.reset();
  err_write.reset();

  // The streams are read while the child runs and, once it has ended, for
  // at most READ_AFTER_EXIT more: a process it left behind may hold them.
  std::string out, err;
  bool timed_out = false;
  bool ended = false;
  int status = 0;
  Clock::time_point reads_end{};
  {
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_streams = 2;
    char buffer[65536];
    while (open_streams > 0) {
      const Clock::time_point now = Clock::now();
      if (!ended && now >= deadline) {
        timed_out = true;
        break;
      }
      if (ended && now >= reads_end) break;
      // The child's end is looked for between reads, at short intervals.
      const auto until = ended ? reads_end : std::min(deadline, now + std::chrono::milliseconds(50));
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      const int ready = ::poll(fds, 2, static_cast<int>(std::max<long long>(wait, 0)));
      if (ready < 0 && errno != EINTR) throw_os_error(errno);
      for (int i = 0; ready > 0 && i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          append_kept(*sinks[i], buffer, static_cast<size_t>(n), kept_bytes);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          fds[i].fd = -1;
          --open_streams;
        }
      }
      if (!ended) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
          ended = true;
          reads_end = Clock::now() + READ_AFTER_EXIT;
        } else if (done < 0 && errno != EINTR) {
          throw_os_error(errno);
        }
      }
    }
  }

  // Both streams are closed (or given up); the child may still be running.
  while (!timed_out && !ended) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw_os_error(errno);
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (timed_out) {
    // That process alone: what it started goes on.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw timeout_failure(limit);
  }

  keep_last(out, kept_bytes);
  keep_last(err, kept_bytes);
  CapturedRun run;
  run.exit_code = exit_status(status);
  run.stdout_text = decode ? normalize_line_ends(out) : std::move(out);
  run.stderr_text = decode ? normalize_line_ends(err) : std::move(err);
  return run;
}

bool runs_below_normal_priority() {
  errno = 0;
  const int nice_value = ::getpriority(PRIO_PROCESS, 0);
  return errno == 0 && nice_value > 0;
}

void launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw Failure(FailureKind::OSError, "No program to run");
  // A session of its own and the null device for the standard streams.
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args = c_argv(argv);
  std::vector<char*> env = child_environment();
  pid_t pid = -1;
  if (const int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), env.data()); rc != 0)
    throw_os_error(rc);
  // Nobody looks at its outcome; a waiting thread only keeps it from
  // lingering as a zombie of this process.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void start_with_own_streams(const std::vector<std::string>& argv) {
  if (argv.empty()) throw Failure(FailureKind::OSError, "No program to run");
  std::vector<char*> args = c_argv(argv);
  std::vector<char*> env = child_environment();
  pid_t pid = -1;
  if (const int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data()); rc != 0)
    throw_os_error(rc);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace kavrel::platform
