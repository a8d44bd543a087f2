#include "platform/command_line.hpp"

#include <windows.h>
// windows.h first: shellapi.h builds on it.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <stdio.h>

#include <optional>
#include <utility>

#include "platform/failure.hpp"
#include "platform/os_win.hpp"

namespace kavrel::platform {

std::vector<std::string> process_arguments() {
  int count = 0;
  wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  std::optional<std::string> unconverted;
  for (int i = 0; list && i < count && !unconverted; ++i) {
    auto arg = win::narrow_exact(list[i], wcslen(list[i]));
    if (arg)
      args.push_back(std::move(*arg));
    else
      unconverted = "Command line argument " + std::to_string(i);
  }
  if (list) ::LocalFree(list);
  if (unconverted) throw Failure(FailureKind::ValueError, *unconverted + " is not valid UTF-16");
  return args;
}

std::string raw_command_line() {
  const wchar_t* line = ::GetCommandLineW();
  return win::narrow_kept(std::wstring(line), "Command line");
}

void set_binary_stdio() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace kavrel::platform
