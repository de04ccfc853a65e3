// Unbuffered console output: every message reaches its stream in one write, at once.
#pragma once

#include <string_view>

/// Writes text to standard output immediately and whole: short writes are retried
/// and a non-blocking stream is waited for. Once the stream is gone (closed pipe,
/// full disk) nothing more is written to it; the caller is not told.
void printOut(std::string_view text);

/// Writes text to standard error the same way.
void printErr(std::string_view text);

/// True when standard output is a terminal that takes cursor movement and erasing:
/// on POSIX a terminal whose TERM is set and not "dumb", on Windows a console that
/// accepts escape sequences (turned on here for the rest of the run).
bool outputIsLiveTerminal();

/// The width in columns of the terminal on standard output; 80 when it is not known.
int terminalColumns();
