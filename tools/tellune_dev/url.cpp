// tellune-dev url INPUT [BASE]: the components of a parsed URL as the JavaScript URL class
// shows them, or the parser's error.

#include "base/url/url.hpp"

#include <boost/json/object.hpp>
#include <optional>

#include "tools/tellune_dev/command.hpp"
#include "tools/tellune_dev/print.hpp"

namespace tellune::dev {

int run_url(Args args) {
  if (args.empty() || args.size() > 2)
    return print_usage("url INPUT [BASE]");
  std::optional<url::Url> base;
  if (args.size() == 2) {
    Result<url::Url> parsed = url::Url::parse(args[1]);
    if (!parsed)
      return print_error(parsed.error().message);
    base = std::move(*parsed);
  }
  const Result<url::Url> parsed = url::Url::parse(args[0], base ? &*base : nullptr);
  if (!parsed)
    return print_error(parsed.error().message);
  const url::Url& u = *parsed;
  return print_json(boost::json::object{
      {"href", u.href()},
      {"origin", u.origin().serialize()},
      {"protocol", u.protocol()},
      {"username", u.username()},
      {"password", u.password()},
      {"host", u.host()},
      {"hostname", u.hostname()},
      {"port", u.port()},
      {"pathname", u.pathname()},
      {"search", u.search()},
      {"hash", u.hash()},
  });
}

}  // namespace tellune::dev
