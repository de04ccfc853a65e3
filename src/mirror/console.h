// Unbuffered console output: every message reaches its stream in one write, at once.
#pragma once

#include <string_view>

/// Writes text to standard output immediately and whole: short writes are retried
/// and a non-blocking stream is waited for. Once the stream is gone (closed pipe,
/// full disk) nothing more is written to it; the caller is not told.
void printOut(std::string_view text);

/// Writes text to standard error the same way.
void printErr(std::string_view text);
