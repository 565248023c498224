#include "src/local_work/local_work.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/uuid.hpp"
#include "src/app/call_refusal.hpp"

namespace tellune::local_work {
namespace {

// A routine's scope names its grant, organization, routine, user and device by UUID.
bool has_uuid_fields(const WorkContext& context) {
  const auto* scope = std::get_if<RoutineContext>(&context);
  if (!scope)
    return true;
  const std::initializer_list<const std::string*> ids = {&scope->grant_id, &scope->organization_id,
                                                         &scope->routine_id, &scope->user_id,
                                                         &scope->device_id};
  return std::ranges::all_of(
      ids, [](const std::string* text) { return Uuid::parse(*text).has_value(); });
}

}  // namespace

Result<std::string> required_string_arg(const boost::json::object& args, std::string_view key) {
  const boost::json::value* value = args.if_contains(key);
  if (value == nullptr || !value->is_string())
    return fail(ErrorKind::kDenied, "No " + std::string(key) + " was named.");
  return std::string(value->get_string());
}

Result<Mode> read_access_mode(const boost::json::value& value) {
  return json::from_value<Mode>(value);
}

Result<WorkContext> require_work_context(const boost::json::object& args) {
  const boost::json::value* value = args.if_contains("work_context");
  Result<WorkContext> context =
      value ? json::from_value<WorkContext>(*value) : fail("no work context");
  if (!context || !has_uuid_fields(*context)) {
    return fail(ErrorKind::kDenied,
                "The server must supply a current local-work context; update API and workers");
  }
  return context;
}

}  // namespace tellune::local_work
