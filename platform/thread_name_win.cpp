#include "platform/thread_name.hpp"

#include <windows.h>

#include "platform/os_win.hpp"

namespace kavrel::platform {

void set_current_thread_name(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; look it up so that
  // older systems simply keep unnamed threads.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
    auto fn =
        reinterpret_cast<SetDescription>(reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
    if (fn) fn(::GetCurrentThread(), win::widen(name).c_str());
  }
}

}  // namespace kavrel::platform
