// The read-ahead hint for a file read once from start to end, in each system's form.
#pragma once

/// Asks the system to read ahead generously on fd; a refusal changes nothing.
void adviseSequentialRead(int fd);
