/* Imports bcrypt.dll at start, as a program built without delay-loading
   does: the control that shows a planted library beside a program is
   loaded under the tests' Wine settings. */
#include <windows.h>
#include <bcrypt.h>

int main(void) {
  unsigned char byte = 0;
  return BCryptGenRandom(NULL, &byte, 1, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0 ? 0 : 1;
}
