/* A library planted under the name of a system library (bcrypt.dll,
   crypt32.dll): when a process loads it, it appends the program's path to
   the file that KAVREL_TEST_DLL_MARKER names. It exports nothing. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)self;
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t marker[1024];
  const DWORD length = GetEnvironmentVariableW(L"KAVREL_TEST_DLL_MARKER", marker, 1024);
  if (length == 0 || length >= 1024) return TRUE;
  HANDLE file = CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return TRUE;
  wchar_t program[1024];
  const DWORD n = GetModuleFileNameW(NULL, program, 1000);
  char line[4096];
  int size = WideCharToMultiByte(CP_UTF8, 0, program, (int)n, line, 4000, NULL, NULL);
  if (size < 0) size = 0;
  line[size++] = '\n';
  DWORD written = 0;
  WriteFile(file, line, (DWORD)size, &written, NULL);
  CloseHandle(file);
  return TRUE;
}
