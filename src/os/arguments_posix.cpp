/*
 * Copies the argc strings unconverted, leaving out argv's terminating null pointer.
 */
#include "os/arguments.h"

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}
