#include <windows.h>
#include <delayimp.h>

#include <string>

#include "platform/dll_search.hpp"

namespace kavrel::platform {

void restrict_library_search() { ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

}  // namespace kavrel::platform

namespace {

// The delay-load helper asks this hook before it loads a library: the
// library comes from the system folder, whatever the process's search
// order (a DLL of ours in another program's process, such as the package's
// custom actions in Windows Installer's, must not change that process's
// search order). Returning nothing lets the helper load it the usual way.
FARPROC WINAPI load_from_system_folder(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  // The names are the import libraries' own ("bcrypt.dll"): ASCII.
  std::wstring name;
  for (const char* c = info->szDll; *c != '\0' && name.size() < MAX_PATH; ++c)
    name += static_cast<wchar_t>(static_cast<unsigned char>(*c));
  return reinterpret_cast<FARPROC>(::LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

// The name is the toolchain's: its delay-load helper reads this pointer.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = load_from_system_folder;
}
