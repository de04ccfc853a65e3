// What the process may hold at once, and telling a failure for want of it from
// other failures.
#pragma once

#include <cstddef>

/// How many files and sockets the process may have open at once; a large number
/// where nothing sets a limit.
size_t openFileLimit();

/// Makes room in the process's table of descriptors for count of them at once. Called
/// while the process has one thread: once threads share the table, Linux waits for
/// every core to pass a grace period each time it grows, and every thread opening a
/// file waits with it.
void reserveDescriptors(size_t count);

/// True when a socket's system error code says that descriptors ran out, the
/// process's or the whole system's.
bool isDescriptorShortage(long socketError);

/// The system error code of the last socket call on this thread.
long lastSocketError();

/// True when no socket can be made now for want of descriptors.
bool descriptorsRunOut();
