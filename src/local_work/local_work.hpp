#pragma once

// What the device link uses of local work on this computer: the readers of a file or command
// call's arguments and work context, and the operation that serves routine checks. Folder
// grants, confined paths, file operations, skills and local services have their own headers
// beside this one.

#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/local_work/folder_grants.hpp"

namespace tellune::local_work {

// What a routine may do in its folder.
struct Operations {
  bool read = false;
  bool write = false;
  bool execute = false;
};

// The server's context of a file or command call: a person's interactive chat, or a routine
// working under one of its folder grants.
struct InteractiveContext {};
struct RoutineContext {
  std::string grant_id;
  std::string organization_id;
  std::string routine_id;
  std::string user_id;
  std::string device_id;
  Operations operations;
};
using WorkContext = std::variant<InteractiveContext, RoutineContext>;

BOOST_DESCRIBE_STRUCT(Operations, (), (read, write, execute))
BOOST_DESCRIBE_STRUCT(InteractiveContext, (), ())
BOOST_DESCRIBE_STRUCT(RoutineContext, (),
                      (grant_id, organization_id, routine_id, user_id, device_id, operations))
TELLUNE_JSON_RECORD(Operations, .deny_unknown = true)
TELLUNE_JSON_RECORD(InteractiveContext, .tag = "interactive")
TELLUNE_JSON_RECORD(RoutineContext, .deny_unknown = true, .tag = "routine")
TELLUNE_JSON_VARIANT(WorkContext, "kind")

// The string argument `key`, or "No {key} was named." (denied) when it is missing or not a
// string.
Result<std::string> required_string_arg(const boost::json::object& args, std::string_view key);

// The mode a JSON value names ("read_only", "workspace_write", "full_access"), or the reader's
// error.
Result<Mode> read_access_mode(const boost::json::value& value);

// The call's "work_context", or "The server must supply a current local-work context; update
// API and workers" when it is missing or unreadable.
Result<WorkContext> require_work_context(const boost::json::object& args);

// "routine.check": whether a routine may still work in its folder; an error is a refusal.
Result<boost::json::value> check_routine_request(const framework::App& app,
                                                 const boost::json::object& args);

}  // namespace tellune::local_work
