// The core child as the service program runs it, for tests: `core_child core`.
#include <cstdio>
#include <string>

#include "engine/child.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "core") {
    std::fprintf(stderr, "usage: %s core\n", argv[0]);
    return 2;
  }
  return ombrix::engine::RunCoreChild();
}
