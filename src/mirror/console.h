// Unbuffered console output: every message reaches its stream in one write, at once.
#pragma once

#include <string_view>

/// Writes text to standard output immediately, retrying short writes.
void printOut(std::string_view text);

/// Writes text to standard error immediately, retrying short writes.
void printErr(std::string_view text);
