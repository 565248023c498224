#include "tests/support/xvfb.hpp"

#include <stdexcept>

#include "tests/support/line_reader.hpp"

namespace tellune::testing {
namespace {

platform::Child start_server() {
  platform::Command command{
      .program = "Xvfb",
      .args = {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
      .out = platform::Stdio::pipe(),
      .err = platform::Stdio::null()};
  auto child = platform::start_child(std::move(command));
  if (!child)
    throw std::runtime_error("cannot start Xvfb: " + child.error().message);
  return std::move(*child);
}

}  // namespace

Xvfb::Xvfb() : server_(start_server()) {
  const auto out = server_.take_stdout();
  const auto number = LineReader(out.get()).next();
  if (!number || number->empty())
    throw std::runtime_error("Xvfb did not report its display");
  display_ = ":" + *number;
  env_.set("DISPLAY", display_);
}

}  // namespace tellune::testing
