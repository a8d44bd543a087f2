/* A program that imports zlib's DLL, which no Windows computer has. */
#include <zlib.h>

int main(void) { return zlibVersion()[0] == '1' ? 0 : 1; }
