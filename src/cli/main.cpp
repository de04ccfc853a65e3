/*
 * Hands the arguments to runKandrelo and exits with its result.
 */
#include <cstdlib>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::exit(runKandrelo(argc, argv));
}
