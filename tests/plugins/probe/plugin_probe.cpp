// plugin_probe APP_ID [ARGS...]: takes the single-instance guard for APP_ID with ARGS as its
// arguments. As the second copy it hands them over, prints {"handed_over":true} and exits. As
// the first it prints {"primary":true,"current":<links at start or null>}, then one line per
// hand-over ({"second":{"args","cwd"}}) and per deep-link event ({"event","payload"}), until its
// standard input closes.

#include <unistd.h>

#include <boost/json.hpp>
#include <climits>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/single_instance.hpp"

namespace json = boost::json;
using namespace tellune::framework;

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  const std::vector<std::string> args(argv + 2, argv + argc);
  char cwd[PATH_MAX] = {};
  if (::getcwd(cwd, sizeof cwd) == nullptr)
    return 2;

  std::mutex out;
  const auto print = [&](const json::value& line) {
    std::lock_guard lock(out);
    std::cout << json::serialize(line) << std::endl;
  };
  DeepLinks links(args, [&](std::string_view event, std::string payload) {
    print(json::object{{"event", event}, {"payload", json::parse(payload)}});
  });
  auto acquired = SingleInstance::acquire(argv[1], {args, cwd}, [&](SecondStart start) {
    print(json::object{
        {"second", json::object{{"args", json::value_from(start.args)}, {"cwd", start.cwd}}}});
    links.handle_args(start.args);
  });
  if (!acquired) {
    print(json::object{{"error", acquired.error().message}});
    return 1;
  }
  if (std::holds_alternative<HandedOver>(*acquired)) {
    print(json::object{{"handed_over", true}});
    return 0;
  }
  const auto current = links.current();
  print(json::object{{"primary", true},
                     {"current", current ? json::value_from(*current) : json::value(nullptr)}});
  while (std::cin.get() != EOF) {
  }
  return 0;
}
