// Temporary files that an interrupt must not leave behind, kept where a signal
// handler (or a console event handler) can reach them without locks.
#pragma once

#include <string>

/// Notes path as a temporary file in the making; returns its slot, or -1 when the
/// path is too long or every slot is taken. Safe from any thread.
int notePendingTemp(const std::string& path);

/// Forgets the temporary file of *slot (the file was renamed or removed); sets -1.
void forgetPendingTemp(int* slot);

/// Calls remove on the path of every noted temporary file. Uses only atomics, so
/// it may run in a signal handler while other threads work.
void removePendingTemps(void (*remove)(const char* path));
