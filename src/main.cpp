#include <span>

#include "src/shell/run.hpp"

int main(int argc, char** argv) {
  tellune::shell::run(std::span<char*>(argv, static_cast<std::size_t>(argc)));
}
