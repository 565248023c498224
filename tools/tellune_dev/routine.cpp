// tellune-dev routine-folder|routine-authorize: the routine folder policy.
//   routine-folder PATH [--windows]            {"path":…} normalised
//   routine-authorize ARGS_JSON [--windows]    {"path":…} as requested
// ARGS_JSON: {"grant": {"id", "identity": {"origin", "user_id", "device_id"},
// "organization_id", "routine_id" (optional), "root", "operations": {"read", "write",
// "execute"}}, "linked": {identity}, "context": {"grant_id", "organization_id", "routine_id",
// "user_id", "device_id", "operations"}, "path", "operation"}; UUIDs as texts. Without
// --windows the paths follow this system's rules. A refusal prints {"error":…}.

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>

#include "base/json/codec.hpp"
#include "shell_core/routine_policy.hpp"
#include "tools/tellune_dev/command.hpp"
#include "tools/tellune_dev/print.hpp"

namespace tellune::dev {
namespace {

using namespace shell_core;

struct IdentityArg {
  std::string origin;
  std::string user_id;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(IdentityArg, (), (origin, user_id, device_id))
TELLUNE_JSON_RECORD(IdentityArg)

struct OperationsArg {
  bool read = false;
  bool write = false;
  bool execute = false;
};
BOOST_DESCRIBE_STRUCT(OperationsArg, (), (read, write, execute))
TELLUNE_JSON_RECORD(OperationsArg)

struct GrantArg {
  std::string id;
  IdentityArg identity;
  std::string organization_id;
  std::optional<std::string> routine_id;
  std::string root;
  OperationsArg operations;
};
BOOST_DESCRIBE_STRUCT(GrantArg, (), (id, identity, organization_id, routine_id, root, operations))
TELLUNE_JSON_RECORD(GrantArg)

struct ContextArg {
  std::string grant_id;
  std::string organization_id;
  std::string routine_id;
  std::string user_id;
  std::string device_id;
  OperationsArg operations;
};
BOOST_DESCRIBE_STRUCT(ContextArg, (),
                      (grant_id, organization_id, routine_id, user_id, device_id, operations))
TELLUNE_JSON_RECORD(ContextArg)

struct AuthorizeArgs {
  GrantArg grant;
  IdentityArg linked;
  ContextArg context;
  std::string path;
  std::string operation;
};
BOOST_DESCRIBE_STRUCT(AuthorizeArgs, (), (grant, linked, context, path, operation))
TELLUNE_JSON_RECORD(AuthorizeArgs)

// Reads UUID texts, remembering the first that is not one.
struct UuidReader {
  Uuid operator()(std::string_view text) {
    const std::optional<Uuid> uuid = Uuid::parse(text);
    if (!uuid && !bad)
      bad = std::string(text);
    return uuid.value_or(Uuid());
  }
  std::optional<std::string> bad;
};

DeviceIdentity identity_of(const IdentityArg& arg, UuidReader& uuid) {
  return {arg.origin, uuid(arg.user_id), uuid(arg.device_id)};
}

Operations operations_of(const OperationsArg& arg) {
  return {arg.read, arg.write, arg.execute};
}

std::optional<PathStyle> path_rules(Args args) {
  if (args.size() == 1)
    return kHostPathStyle;
  if (args.size() == 2 && args[1] == "--windows")
    return PathStyle::kWindows;
  return std::nullopt;
}

}  // namespace

int run_routine_folder(Args args) {
  const std::optional<PathStyle> rules = args.empty() ? std::nullopt : path_rules(args);
  if (!rules)
    return print_usage("routine-folder PATH [--windows]");
  const Result<std::string> folder = check_routine_folder(args[0], *rules);
  return folder ? print_json(boost::json::object{{"path", *folder}})
                : print_error(folder.error().message);
}

int run_routine_authorize(Args args) {
  const std::optional<PathStyle> rules = args.empty() ? std::nullopt : path_rules(args);
  if (!rules)
    return print_usage("routine-authorize ARGS_JSON [--windows]");
  const Result<AuthorizeArgs> read = json::read<AuthorizeArgs>(args[0]);
  if (!read)
    return print_error(read.error().message);
  UuidReader uuid;
  const GrantArg& g = read->grant;
  const RoutineGrant grant{uuid(g.id),
                           identity_of(g.identity, uuid),
                           uuid(g.organization_id),
                           g.routine_id ? std::optional(uuid(*g.routine_id)) : std::nullopt,
                           g.root,
                           operations_of(g.operations)};
  const ContextArg& c = read->context;
  const RoutineWorkContext context{uuid(c.grant_id),   uuid(c.organization_id),
                                   uuid(c.routine_id), uuid(c.user_id),
                                   uuid(c.device_id),  operations_of(c.operations)};
  const DeviceIdentity linked = identity_of(read->linked, uuid);
  if (uuid.bad)
    return print_error(*uuid.bad + " is not a UUID.");
  const Result<std::string> path =
      authorize_routine_folder(grant, linked, context, read->path, read->operation, *rules);
  return path ? print_json(boost::json::object{{"path", *path}})
              : print_error(path.error().message);
}

}  // namespace tellune::dev
