#include "platform/process.hpp"
#include "platform/process_detail.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/failure.hpp"
#include "platform/os_win.hpp"

namespace kavrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

using win::Handle;

[[noreturn]] void throw_os_error(DWORD code) { throw Failure(FailureKind::OSError, win::os_error_text(code)); }

// Starts that fail on purpose (fail_next_starts): how many, and with which code.
std::atomic<int> failing_starts{0};
std::atomic<unsigned long> failing_code{0};

// CreateProcessW, or the failure that a test asked for.
BOOL create_process(wchar_t* command_line, BOOL inherit, DWORD flags, wchar_t* environment, STARTUPINFOW* si,
                    PROCESS_INFORMATION* pi) {
  for (int left = failing_starts.load(); left > 0;)
    if (failing_starts.compare_exchange_weak(left, left - 1)) {
      ::SetLastError(static_cast<DWORD>(failing_code.load()));
      return FALSE;
    }
  return ::CreateProcessW(nullptr, command_line, nullptr, nullptr, inherit, flags, environment, nullptr, si, pi);
}

// The null device, inheritable, for the standard streams a child must not use.
HANDLE open_null_device(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_os_error(::GetLastError());
  return h;
}

// A process attribute list that lets the child inherit exactly `handles`.
// Without it, a child started on one thread would also inherit the pipe ends
// of a child being started on another, and keep that one's readers waiting.
struct InheritList {
  std::vector<HANDLE> handles;
  std::unique_ptr<char[]> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;

  explicit InheritList(std::vector<HANDLE> inherit) : handles(std::move(inherit)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage = std::make_unique<char[]>(size);
    list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) throw_os_error(::GetLastError());
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const DWORD code = ::GetLastError();
      ::DeleteProcThreadAttributeList(list);
      throw_os_error(code);
    }
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() { ::DeleteProcThreadAttributeList(list); }
};

// How `spawn` starts a child. The child inherits exactly `inherit` (none:
// it inherits no handle at all); its standard streams are the three handles
// given. Further ways of starting a child belong here.
struct SpawnOptions {
  HANDLE std_input = nullptr;
  HANDLE std_output = nullptr;
  HANDLE std_error = nullptr;
  std::vector<HANDLE> inherit;
  // Created with its first thread suspended, to be resumed by the caller.
  bool suspended = false;
  // In a process group of its own and without the parent's console.
  bool detached = false;
  ProcessPriority priority = ProcessPriority::normal;
  ChildEnvironment environment = ChildEnvironment::without_token;
  NameValues extra_environment;
};

struct Spawned {
  Handle process;
  Handle thread;
};

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// This process's environment block without WITHHELD_VARIABLE, with `extra`
// in place of the variables of their names. Names are compared as Windows
// compares them, without regard to letter case; the hidden per-drive entries
// ("=C:=C:\\dir") are kept as they are.
std::wstring child_environment(ChildEnvironment which, const NameValues& extra) {
  const std::wstring withheld = win::widen(std::string(WITHHELD_VARIABLE));
  std::vector<std::wstring> extra_names;
  for (const auto& variable : extra) extra_names.push_back(win::widen(variable.first));
  std::wstring block;
  LPWCH strings = ::GetEnvironmentStringsW();
  if (strings) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      const std::wstring_view name = text.substr(0, text.find(L'=', 1));
      if (which == ChildEnvironment::without_token && same_name(name, withheld)) continue;
      if (std::any_of(extra_names.begin(), extra_names.end(),
                      [&](const std::wstring& extra_name) { return same_name(name, extra_name); }))
        continue;
      block.append(text);
      block.push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : extra) {
    block.append(win::widen(name + "=" + value));
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Starts `argv` (joined into one command line) without a window.
Spawned spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw Failure(FailureKind::OSError, "No program to run");
  std::wstring command_line = win::widen(join_command_line(argv));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = options.std_input;
  si.StartupInfo.hStdOutput = options.std_output;
  si.StartupInfo.hStdError = options.std_error;
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (options.suspended) flags |= CREATE_SUSPENDED;
  if (options.detached) flags |= CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
  const DWORD priority_class = options.priority == ProcessPriority::below_normal ? BELOW_NORMAL_PRIORITY_CLASS : 0;
  flags |= priority_class;
  std::unique_ptr<InheritList> inherit;
  if (!options.inherit.empty()) {
    inherit = std::make_unique<InheritList>(options.inherit);
    si.lpAttributeList = inherit->list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  std::wstring environment = child_environment(options.environment, options.extra_environment);
  PROCESS_INFORMATION pi{};
  // A start that fails for an internal reason of the system (Wine answers
  // so when its loader does not come up under load) created nothing and is
  // tried once more after a moment; every other failure is final.
  for (int attempt = 1;; ++attempt) {
    if (create_process(command_line.data(), inherit ? TRUE : FALSE, flags, environment.data(), &si.StartupInfo, &pi))
      break;
    const DWORD code = ::GetLastError();
    if (code != ERROR_INTERNAL_ERROR || attempt == 2) throw_os_error(code);
    ::Sleep(200);
  }
  Spawned child;
  child.process.h = pi.hProcess;
  child.thread.h = pi.hThread;
  // Set again, before a suspended child runs, for systems that take no
  // priority from the creation flags (Wine among them).
  if (priority_class != 0) ::SetPriorityClass(child.process.h, priority_class);
  return child;
}

// What the two reader threads collect. The threads share it with the caller,
// so a caller that gives up on a stream (a time-out, or a process left
// behind that holds a pipe) can leave without waiting for a reader that is
// still blocked.
struct Drain {
  std::mutex mutex;
  std::condition_variable changed;
  int open_streams = 2;
  // Set when the caller gives up: the readers take what the pipes already
  // hold and stop.
  bool stopping = false;
  std::string out;
  std::string err;
  // Each reader's own thread and pipe while it reads, for cancelling a read
  // that is blocked; cleared (under the lock) before the reader closes them.
  HANDLE threads[2] = {nullptr, nullptr};
  HANDLE pipes[2] = {nullptr, nullptr};
};

void start_reader(const std::shared_ptr<Drain>& drain, int index, HANDLE pipe, std::string Drain::*target,
                  std::size_t kept_bytes) {
  std::thread([drain, index, pipe, target, kept_bytes] {
    HANDLE self = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    {
      std::lock_guard lock(drain->mutex);
      drain->threads[index] = self;
      drain->pipes[index] = pipe;
    }
    char buffer[65536];
    for (;;) {
      {
        std::lock_guard lock(drain->mutex);
        DWORD waiting = 0;
        if (drain->stopping && (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0)) break;
      }
      DWORD n = 0;
      if (!::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
      std::lock_guard lock(drain->mutex);
      append_kept((*drain).*target, buffer, n, kept_bytes);
    }
    {
      std::lock_guard lock(drain->mutex);
      keep_last((*drain).*target, kept_bytes);
      drain->threads[index] = nullptr;
      drain->pipes[index] = nullptr;
      --drain->open_streams;
    }
    ::CloseHandle(pipe);
    if (self) ::CloseHandle(self);
    drain->changed.notify_all();
  }).detach();
}

// Makes the readers stop: what the pipes hold is still taken, a read that
// waits for more is cancelled. Cancelling is repeated, as a reader may be
// just about to start its next read; one that cannot be stopped within
// `bound` is left behind with its share of the drain.
void stop_readers(Drain& drain, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds bound) {
  drain.stopping = true;
  const auto until = Clock::now() + bound;
  while (drain.open_streams > 0 && Clock::now() < until) {
    for (int i = 0; i < 2; ++i) {
      if (drain.threads[i]) ::CancelSynchronousIo(drain.threads[i]);
      if (drain.pipes[i]) ::CancelIoEx(drain.pipes[i], nullptr);
    }
    drain.changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return drain.open_streams == 0; });
  }
}

DWORD milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
}

std::string decode_ansi(const std::string& bytes) {
  if (bytes.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return normalize_line_ends(win::narrow(wide));
}

}  // namespace

CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         const RunOptions& run_options) {
  if (argv.empty()) throw Failure(FailureKind::OSError, "No program to run");
  check_extra_environment(run_options.extra_environment, run_options.environment);
  const bool decode = run_options.decode;
  const std::size_t kept_bytes = run_options.kept_bytes;

  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  Handle out_read, out_write, err_read, err_write;
  if (!::CreatePipe(&out_read.h, &out_write.h, &sa, 0) || !::CreatePipe(&err_read.h, &err_write.h, &sa, 0))
    throw_os_error(::GetLastError());
  ::SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
  Handle null_in(open_null_device(GENERIC_READ));

  // No job object: what the program starts (an uninstaller, an installer)
  // must go on when this process ends, for whatever reason, and when the
  // program itself is ended for its time limit.
  SpawnOptions options;
  options.std_input = null_in.h;
  options.std_output = out_write.h;
  options.std_error = err_write.h;
  options.inherit = {null_in.h, out_write.h, err_write.h};
  options.suspended = true;
  options.priority = run_options.priority;
  options.environment = run_options.environment;
  options.extra_environment = run_options.extra_environment;
  Spawned child = spawn(argv, options);
  const Clock::time_point deadline = Clock::now() + limit;
  Handle& process = child.process;
  ::ResumeThread(child.thread.h);
  child.thread.reset();
  // Only the child (and what inherits from it) holds the write ends now.
  out_write.reset();
  err_write.reset();
  null_in.reset();

  auto drain = std::make_shared<Drain>();
  start_reader(drain, 0, out_read.release(), &Drain::out, kept_bytes);
  start_reader(drain, 1, err_read.release(), &Drain::err, kept_bytes);

  const bool ended = ::WaitForSingleObject(process.h, milliseconds_until(deadline)) == WAIT_OBJECT_0;
  std::unique_lock lock(drain->mutex);
  if (!ended) {
    lock.unlock();
    ::TerminateProcess(process.h, 1);
    ::WaitForSingleObject(process.h, 5000);
    lock.lock();
    stop_readers(*drain, lock, std::chrono::seconds(2));
    throw timeout_failure(limit);
  }
  // What the program wrote before it ended is in the pipes; a process it
  // left behind may keep them open, so the reads end soon in any case.
  if (!drain->changed.wait_for(lock, READ_AFTER_EXIT, [&] { return drain->open_streams == 0; }))
    stop_readers(*drain, lock, std::chrono::seconds(2));

  DWORD status = 0;
  ::GetExitCodeProcess(process.h, &status);
  CapturedRun run;
  run.exit_code = status;
  run.stdout_text = decode ? decode_ansi(drain->out) : drain->out;
  run.stderr_text = decode ? decode_ansi(drain->err) : drain->err;
  return run;
}

void fail_next_starts(int count, unsigned long code) {
  failing_code = code;
  failing_starts = count;
}

bool runs_below_normal_priority() {
  const DWORD priority_class = ::GetPriorityClass(::GetCurrentProcess());
  return priority_class == BELOW_NORMAL_PRIORITY_CLASS || priority_class == IDLE_PRIORITY_CLASS;
}

void launch_detached(const std::vector<std::string>& argv) {
  Handle null_in(open_null_device(GENERIC_READ));
  Handle null_out(open_null_device(GENERIC_WRITE));
  SpawnOptions options;
  options.std_input = null_in.h;
  options.std_output = null_out.h;
  options.std_error = null_out.h;
  options.inherit = {null_in.h, null_out.h};
  options.detached = true;
  spawn(argv, options);
}

void start_with_own_streams(const std::vector<std::string>& argv) {
  std::vector<HANDLE> streams;
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which);
    DWORD flags = 0;
    if (h && h != INVALID_HANDLE_VALUE && ::GetHandleInformation(h, &flags)) {
      ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      bool seen = false;
      for (HANDLE other : streams) seen = seen || other == h;
      if (!seen) streams.push_back(h);
    }
  }
  SpawnOptions options;
  options.std_input = ::GetStdHandle(STD_INPUT_HANDLE);
  options.std_output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  options.std_error = ::GetStdHandle(STD_ERROR_HANDLE);
  options.inherit = streams;
  spawn(argv, options);
}

}  // namespace kavrel::platform
