#include <winsock2.h>

#include "mirror/resources.h"

// Handles have no per-process limit worth the name; the C runtime's descriptor
// table, which every open file here goes through, holds 2048 (msvcrt).
size_t openFileLimit() {
  return 2048;
}

bool isDescriptorShortage(long socketError) {
  return socketError == WSAEMFILE;
}
