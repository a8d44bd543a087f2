/*
 * Arguments and raw line both start from the system's single UTF-16 command line and leave as
 * UTF-8.
 */
#include "platform/command_line.hpp"

#include <windows.h>
// windows.h first: shellapi.h builds on it.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <stdio.h>

#include "platform/win_support.hpp"

namespace kavrel::platform {

std::vector<std::string> process_arguments() {
  int count = 0;
  wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  // A failed split leaves `list` null, so the result is empty.
  for (int i = 0; list && i < count; ++i) args.push_back(win::narrow(list[i], wcslen(list[i])));
  // The array and its strings are one block, freed once after the copies are made.
  if (list) ::LocalFree(list);
  return args;
}

std::string raw_command_line() {
  const wchar_t* line = ::GetCommandLineW();
  return win::narrow(line, wcslen(line));
}

void set_binary_stdio() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace kavrel::platform
