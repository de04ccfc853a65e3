#include <winsock2.h>

#include "os/resources.h"

// Handles have no per-process limit worth the name; the C runtime's descriptor
// table, which every open file here goes through, holds 2048 (msvcrt).
size_t openFileLimit() {
  return 2048;
}

void reserveDescriptors(size_t) {
  // The wait this spares is that of a Linux table growing under threads.
}

bool isDescriptorShortage(long socketError) {
  // Winsock reports sockets it has no room for as buffers it has none of.
  return socketError == WSAEMFILE || socketError == WSAENOBUFS;
}

long lastSocketError() {
  return WSAGetLastError();
}

bool descriptorsRunOut() {
  SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
  if (probe != INVALID_SOCKET) {
    closesocket(probe);
    return false;
  }
  return isDescriptorShortage(WSAGetLastError());
}
