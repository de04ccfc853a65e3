// Process service: the argument vector as UTF-8 text.
#pragma once

#include <string>
#include <vector>

/// The invocation name and the arguments, each as UTF-8; on Windows read from the
/// UTF-16 command line, so no character is lost to the console's code page.
std::vector<std::string> commandLineArguments(int argc, char** argv);
