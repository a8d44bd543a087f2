/* A program that imports zlib's DLL, which no Windows computer has, and
   bcrypt.dll at start, which is not one of Windows' KnownDLLs. */
#include <windows.h>
#include <bcrypt.h>
#include <zlib.h>

int main(void) {
  unsigned char byte = 0;
  if (BCryptGenRandom(NULL, &byte, 1, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return 2;
  return zlibVersion()[0] == '1' ? 0 : 1;
}
