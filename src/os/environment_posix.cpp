#include <cstdlib>

#include "mirror/environment.h"

const char* environmentVariable(const char* name) {
  return std::getenv(name);
}
