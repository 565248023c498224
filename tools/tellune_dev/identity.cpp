// tellune-dev identity|fingerprint: the device identity an access token names, and the
// fingerprint of a credential.
//   identity ORIGIN ACCESS_TOKEN   {"origin","user_id","device_id"}
//   fingerprint TOKEN              {"fingerprint":…}

#include <boost/json/object.hpp>
#include <string>

#include "shell_core/claims.hpp"
#include "tools/tellune_dev/command.hpp"
#include "tools/tellune_dev/print.hpp"

namespace tellune::dev {

int run_identity(Args args) {
  if (args.size() != 2)
    return print_usage("identity ORIGIN ACCESS_TOKEN");
  const Result<shell_core::DeviceIdentity> identity =
      shell_core::device_identity(std::string(args[0]), args[1]);
  if (!identity)
    return print_error(identity.error().message);
  return print_json(boost::json::object{{"origin", identity->origin},
                                        {"user_id", identity->user_id.to_string()},
                                        {"device_id", identity->device_id.to_string()}});
}

int run_fingerprint(Args args) {
  if (args.size() != 1)
    return print_usage("fingerprint TOKEN");
  return print_json(
      boost::json::object{{"fingerprint", shell_core::credential_fingerprint(args[0])}});
}

}  // namespace tellune::dev
