// tellune-dev url INPUT [BASE]: the components of a parsed URL as the JavaScript URL class
// shows them, or the parser's error.

#include "base/url/url.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cstdio>
#include <string>

#include "tools/tellune_dev/command.hpp"

namespace tellune::dev {
namespace {

std::string quoted(std::string_view text) {
  return boost::json::serialize(boost::json::string(text));
}

}  // namespace

int run_url(Args args) {
  if (args.empty() || args.size() > 2) {
    std::fputs("usage: tellune-dev url INPUT [BASE]\n", stderr);
    return 2;
  }
  std::optional<url::Url> base;
  if (args.size() == 2) {
    Result<url::Url> parsed = url::Url::parse(args[1]);
    if (!parsed) {
      std::printf("{\"error\":%s}\n", quoted(parsed.error().message).c_str());
      return 1;
    }
    base = std::move(*parsed);
  }
  const Result<url::Url> parsed = url::Url::parse(args[0], base ? &*base : nullptr);
  if (!parsed) {
    std::printf("{\"error\":%s}\n", quoted(parsed.error().message).c_str());
    return 1;
  }
  const url::Url& u = *parsed;
  const std::pair<const char*, std::string> fields[] = {
      {"href", u.href()},         {"origin", u.origin().serialize()},
      {"protocol", u.protocol()}, {"username", u.username()},
      {"password", u.password()}, {"host", u.host()},
      {"hostname", u.hostname()}, {"port", u.port()},
      {"pathname", u.pathname()}, {"search", u.search()},
      {"hash", u.hash()},
  };
  std::string out = "{";
  for (const auto& [name, value] : fields) {
    if (out.size() > 1)
      out += ',';
    out += '"';
    out += name;
    out += "\":";
    out += quoted(value);
  }
  out += '}';
  std::puts(out.c_str());
  return 0;
}

}  // namespace tellune::dev
