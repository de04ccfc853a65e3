// Temporary files that an interrupt must not leave behind, kept where a signal
// handler (or a console event handler) can reach them without locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// How the name of every temporary file of ours begins.
inline constexpr std::string_view kTempFilePrefix = ".kandrelo-";

/// A fresh name for a temporary file beside its target: ".kandrelo-XXXXXX.tmp", with
/// six random letters and digits.
std::string newTempFileName();

/// True when name (no folder) has the form newTempFileName gives.
bool isTempFileName(std::string_view name);

/// Notes path as a temporary file in the making; returns its slot, or -1 when the
/// path is too long or every slot is taken. Call it inside a file step (below).
int notePendingTemp(const std::string& path);

/// Forgets the temporary file of *slot (the file was renamed or removed); sets -1.
void forgetPendingTemp(int* slot);

/// Starts a step that makes a file appear (noting, creating, renaming into place):
/// an interrupt's clean-up waits for it to end. A step makes system calls only and
/// takes no lock, not even by allocating memory. Returns false once an interrupt has
/// begun; the step must then not happen, and finishFileStep() is not called.
bool beginFileStep();

/// Ends a step that beginFileStep() let begin.
void finishFileStep();

/// For an interrupt handler: lets no file step begin from now on, waits up to
/// waitMs by clockMs() for those under way (calling pause() between looks), then
/// calls remove on the path of every noted file. Uses only atomics, so it may run
/// in a signal handler while other threads work, on any number of threads at once.
void removePendingTempsForInterrupt(void (*remove)(const char* path), void (*pause)(),
                                    int64_t (*clockMs)(), int64_t waitMs);
