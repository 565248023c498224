// tellune-dev call OP ARGS_JSON [OP ARGS_JSON]... [--answer BUTTON]...: server calls through
// the real device-link dispatch on the headless backend, one after another in one application;
// prints each dialog a call showed as "DIALOG {record}", then its result frame exactly as the
// link would send it, one a line.
//   --answer  the button the person chooses in the next dialog a call shows, in order; a dialog
//             with no answer left is closed without a choice
// In a later ARGS_JSON the text "$ID" stands for the "id" member of the latest result value
// that had one, so that a browser opened by one call can be driven and closed by the next.
// The application is assembled as at start-up (see headless_app.hpp), with the device state
// of this session's credential store, so that every operation the link serves runs as it would
// there. The browsers the calls opened are closed before the tool ends, as at the end of a link
// run.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/json/codec.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/headless/headless_dialog.hpp"
#include "src/app/app_services.hpp"
#include "src/browsers/browser_operations.hpp"
#include "src/device/dispatch.hpp"
#include "tools/tellune_dev/command.hpp"
#include "tools/tellune_dev/headless_app.hpp"
#include "tools/tellune_dev/print.hpp"

namespace tellune::dev {
namespace {

constexpr std::string_view kCallUsage = "call OP ARGS_JSON [OP ARGS_JSON]... [--answer BUTTON]...";

struct Calls {
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<std::string> answers;
};

std::optional<Calls> parse(Args args) {
  Calls parsed;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size())
      return std::nullopt;
    if (args[i] == "--answer")
      parsed.answers.emplace_back(args[i + 1]);
    else
      parsed.calls.emplace_back(args[i], args[i + 1]);
  }
  if (parsed.calls.empty())
    return std::nullopt;
  return parsed;
}

std::string with_id(std::string text, const std::optional<std::string>& id) {
  if (!id)
    return text;
  for (std::size_t at = text.find("$ID"); at != std::string::npos; at = text.find("$ID", at))
    text.replace(at, 3, *id);
  return text;
}

// The "id" member of a result frame's value, if it has a text one.
std::optional<std::string> id_of(const std::string& frame) {
  const Result<boost::json::value> parsed = json::read<boost::json::value>(frame);
  const boost::json::object* object = parsed ? parsed->if_object() : nullptr;
  const boost::json::value* value = object ? object->if_contains("value") : nullptr;
  const boost::json::object* members = value ? value->if_object() : nullptr;
  const boost::json::value* id = members ? members->if_contains("id") : nullptr;
  if (!id || !id->is_string())
    return std::nullopt;
  return std::string(id->get_string());
}

}  // namespace

int run_call(Args args) {
  const std::optional<Calls> parsed = parse(args);
  if (!parsed)
    return print_usage(kCallUsage);
  auto runtime = std::make_shared<async::Runtime>();
  auto dialogs = std::make_shared<framework::HeadlessDialogs>();
  for (const std::string& answer : parsed->answers)
    dialogs->script(answer);
  Result<framework::App> created =
      assemble_headless(std::make_unique<framework::headless::HeadlessBackend>(), runtime, dialogs);
  if (!created)
    return print_error(created.error().message);
  std::optional<framework::App> app = std::move(*created);

  std::optional<std::string> last_id;
  std::size_t dialogs_printed = 0;
  for (const auto& [op, text] : parsed->calls) {
    Result<boost::json::object> call_args = json::read<boost::json::object>(with_id(text, last_id));
    if (!call_args)
      return print_error(call_args.error().message);
    std::string frame_text;
    device::ResultSender sender = [&frame_text](device::DeviceFrame frame) {
      frame_text = device::device_frame_text(frame);
      return true;
    };
    try {
      boost::asio::co_spawn(
          runtime->executor(),
          device::run_device_call(*app, "dev", op, std::move(*call_args), std::move(sender)),
          boost::asio::use_future)
          .get();
    } catch (const std::exception&) {
      // What escapes is a fault of the program, told in its own terms; the person gets a sentence.
      return print_error("The operation " + op + " stopped before it answered.");
    }
    const auto shown = dialogs->records();
    for (; dialogs_printed < shown.size(); ++dialogs_printed)
      std::printf("DIALOG %s\n", shown[dialogs_printed].to_json().c_str());
    std::puts(frame_text.c_str());
    if (std::optional<std::string> id = id_of(frame_text))
      last_id = std::move(id);
  }
  std::fflush(stdout);
  boost::asio::co_spawn(runtime->executor(), browsers::close_all_browsers(*app),
                        boost::asio::use_future)
      .get();
  app::release_application(app, runtime);
  return 0;
}

}  // namespace tellune::dev
