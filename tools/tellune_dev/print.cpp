#include "tools/tellune_dev/print.hpp"

#include <boost/json/serialize.hpp>
#include <cstdio>
#include <string>

namespace tellune::dev {

int print_json(const boost::json::value& value) {
  std::puts(boost::json::serialize(value).c_str());
  return 0;
}

int print_error(std::string_view message) {
  print_json(boost::json::object{{"error", message}});
  return 1;
}

int print_usage(std::string_view usage) {
  std::fprintf(stderr, "usage: tellune-dev %.*s\n", static_cast<int>(usage.size()), usage.data());
  return 2;
}

}  // namespace tellune::dev
