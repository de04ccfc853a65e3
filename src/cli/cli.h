// The whole program behind the process entry.
#pragma once

/// Runs kandrelo for the argument vector; returns the process exit status.
int runKandrelo(int argc, char** argv);
