/*
 * Passes on getenv's own pointer uncopied, so callers must not free it.
 */
#include <cstdlib>

#include "os/environment.h"

const char* environmentVariable(const char* name) {
  return std::getenv(name);
}
