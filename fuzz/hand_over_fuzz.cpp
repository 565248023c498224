// Reads arbitrary bytes as what a second start hands over to the running copy, and as a second
// start itself: the bytes split at NUL, as the system gives a program its folder and arguments,
// the first part the folder and the rest the arguments. Every start the running copy reads, and
// every start a second copy writes, reads back from its message unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/plugins/single_instance.hpp"

namespace {

namespace framework = tellune::framework;

framework::SecondStart start_of(std::string_view input) {
  framework::SecondStart start;
  const std::size_t end = input.find('\0');
  start.cwd = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  while (!input.empty()) {
    const std::size_t arg_end = input.find('\0');
    start.args.emplace_back(input.substr(0, arg_end));
    input = arg_end == std::string_view::npos ? std::string_view() : input.substr(arg_end + 1);
  }
  return start;
}

void check_round_trip(const framework::SecondStart& start) {
  const std::string message = framework::write_hand_over(start);
  if (framework::read_hand_over(message) != start) {
    std::fprintf(stderr, "a hand-over does not read back: %s\n", message.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto start = framework::read_hand_over(input))
    check_round_trip(*start);
  check_round_trip(start_of(input));
  return 0;
}
