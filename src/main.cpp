#include <cstdio>

#include "tellune/build_config.hpp"

int main() {
  std::fprintf(stderr, "Tellune %s\n", tellune::build::kVersion);
  return 0;
}
