#include <cstdlib>

#include "main/cli.h"

int main(int argc, char** argv) {
  std::exit(runKandrelo(argc, argv));
}
