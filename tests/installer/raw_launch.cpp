// Starts one command line exactly as given, the way a deployment tool does:
// the text goes to CreateProcessW unchanged (no argument list is joined).
//
//   raw_launch LINE_FILE SECONDS [WORKING_FOLDER]
//
// LINE_FILE holds the command line in UTF-8. Waits up to SECONDS for the
// program; its exit status becomes this one's. A program still running
// then is ended, and the status is 124.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/command_line.hpp"
#include "platform/wide_text.hpp"

using kavrel::platform::widen;

int main() {
  const auto argv = kavrel::platform::process_arguments();
  if (argv.size() != 3 && argv.size() != 4) return 64;
  std::ifstream in(std::filesystem::path(widen(argv[1])), std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::wstring wide = widen(line);
  std::vector<wchar_t> buffer(wide.begin(), wide.end());
  buffer.push_back(L'\0');
  const std::wstring folder = argv.size() == 4 ? widen(argv[3]) : std::wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &process))
    return 127;
  ::CloseHandle(process.hThread);
  const DWORD limit = static_cast<DWORD>(std::stoul(argv[2]) * 1000);
  DWORD status = 124;
  if (::WaitForSingleObject(process.hProcess, limit) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(process.hProcess, &status);
  } else {
    ::TerminateProcess(process.hProcess, 124);
  }
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
