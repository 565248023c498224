// tellune-dev sign-in: the browser sign-in rules.
//   sign-in url PAGE                          a fresh secret: {"secret","proof","url"}
//   sign-in accept CALLBACK_URL PENDING_JSON  PENDING_JSON {"secret","server" (or null)}:
//                                             {"accepted":true,"console_url","secret"} or
//                                             {"accepted":false}

#include "shell_core/sign_in.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>

#include "base/json/codec.hpp"
#include "tools/tellune_dev/command.hpp"
#include "tools/tellune_dev/print.hpp"

namespace tellune::dev {
namespace {

using namespace shell_core;

struct PendingArg {
  std::optional<std::string> secret;
  std::optional<std::string> server;
};
BOOST_DESCRIBE_STRUCT(PendingArg, (), (secret, server))
TELLUNE_JSON_RECORD(PendingArg)

}  // namespace

int run_sign_in(Args args) {
  constexpr std::string_view kUsage = "sign-in url PAGE | accept CALLBACK_URL PENDING_JSON";
  if (args.size() == 2 && args[0] == "url") {
    const Result<url::Url> page = url::Url::parse(args[1]);
    if (!page)
      return print_error(page.error().message);
    const Result<std::string> secret = new_sign_in_secret();
    if (!secret)
      return print_error(secret.error().message);
    return print_json(boost::json::object{{"secret", *secret},
                                          {"proof", sign_in_proof(*secret)},
                                          {"url", sign_in_url(*page, *secret).href()}});
  }
  if (args.size() == 3 && args[0] == "accept") {
    const Result<PendingArg> pending_arg = json::read<PendingArg>(args[2]);
    if (!pending_arg)
      return print_error(pending_arg.error().message);
    std::optional<url::Url> server;
    if (pending_arg->server) {
      Result<url::Url> parsed = url::Url::parse(*pending_arg->server);
      if (!parsed)
        return print_error(parsed.error().message);
      server = std::move(*parsed);
    }
    PendingSignIn pending(pending_arg->secret);
    const std::optional<AcceptedCallback> accepted = accept_auth_callback(pending, server, args[1]);
    if (!accepted)
      return print_json(boost::json::object{{"accepted", false}});
    return print_json(boost::json::object{{"accepted", true},
                                          {"console_url", accepted->console_url.href()},
                                          {"secret", accepted->secret}});
  }
  return print_usage(kUsage);
}

}  // namespace tellune::dev
