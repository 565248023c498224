#include "src/local_work/command_runs.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <boost/json/string.hpp>
#include <cstdio>
#include <utility>

#include "base/text.hpp"
#include "platform/async_process.hpp"
#include "src/app/app_dialogs.hpp"

namespace tellune::local_work {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

std::optional<double> json_number(const json::value& value) {
  if (value.is_int64())
    return static_cast<double>(value.get_int64());
  if (value.is_uint64())
    return static_cast<double>(value.get_uint64());
  if (value.is_double())
    return value.get_double();
  return std::nullopt;
}

// The seconds as the time-out message prints them: rounded, with no decimal point.
std::string whole_seconds(double seconds) {
  std::array<char, 32> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.0f", seconds);
  const std::string text = buffer.data();
  return text == "-0" ? "0" : text;
}

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// A command ended by a signal has no exit code of its own; a shell reports 128 + the signal.
int exit_code_of(const platform::ExitStatus& status) {
  return status.code ? *status.code : 128 + status.signal;
}

json::object reply(int exit_code, std::string_view out, std::string_view err) {
  return json::object{{"exit_code", exit_code},
                      {"stdout", command_output_text(out)},
                      {"stderr", command_output_text(err)}};
}

asio::awaitable<bool> person_allows(framework::App app, std::string_view folder,
                                    std::string_view text, const std::vector<EnvPair>& env) {
  co_return co_await app::ask_consent(std::move(app), command_consent_dialog(folder, text, env));
}

}  // namespace

CommandTimeout read_command_timeout(const boost::json::object& args) {
  const json::value* value = args.if_contains("timeout");
  const double requested =
      (value ? json_number(*value) : std::nullopt).value_or(kDefaultCommandTimeout);
  const double shown = std::min(requested, kLongestCommandTimeout);
  const double seconds = std::max(shown, kShortestCommandTimeout);
  return CommandTimeout{.shown = shown,
                        .limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds))};
}

std::optional<std::string> read_command_text(const boost::json::object& args,
                                             std::string (*quote)(std::string_view)) {
  const json::value* command = args.if_contains("command");
  if (!command)
    return std::nullopt;
  if (command->is_string())
    return std::string(command->get_string());
  if (!command->is_array())
    return std::nullopt;
  std::string text;
  for (const json::value& word : command->get_array()) {
    if (!word.is_string())
      continue;
    if (!text.empty())
      text += ' ';
    text += quote(word.get_string());
  }
  return text;
}

std::vector<EnvPair> read_command_env(const boost::json::object& args) {
  std::vector<EnvPair> pairs;
  const json::value* env = args.if_contains("env");
  if (!env || !env->is_object())
    return pairs;
  for (const auto& [key, value] : env->get_object()) {
    if (!value.is_string() || key.empty() || key.find('=') != std::string_view::npos ||
        holds_nul(key) || holds_nul(value.get_string()))
      continue;
    pairs.emplace_back(std::string(key), std::string(value.get_string()));
  }
  return pairs;
}

framework::ConsentDialog command_consent_dialog(std::string_view folder, std::string_view text,
                                                const std::vector<EnvPair>& env) {
  std::string message =
      "Your agent wants to run, in " + std::string(folder) + ":\n\n" + std::string(text);
  if (!env.empty()) {
    // Quoted as the shell would read them, so that a value holding spaces or line breaks
    // cannot pass for further lines of the list.
    message += "\n\nWith these environment variables:";
    for (const auto& [name, value] : env)
      message += "\n" + quote_shell_word(name) + "=" + quote_shell_word(value);
  }
  return framework::ConsentDialog{.title = "Allow this command?",
                                  .text = std::move(message),
                                  .kind = framework::MessageKind::kWarning,
                                  .allow_button = kRunButton,
                                  .refuse_button = kDontRunButton};
}

Result<platform::Command> build_folder_command(std::string_view folder, Mode mode,
                                               std::string_view text,
                                               const std::vector<EnvPair>& env) {
  if (Result<void> allowed = check_command_mode(mode); !allowed)
    return fail(allowed.error());
  // "--" keeps a text that begins with "-" or "+" from being read as the shell's own options.
  platform::Command command{.program = "/bin/sh",
                            .args = {"-c", "--", std::string(text)},
                            .working_dir = std::string(folder),
                            .in = platform::Stdio::null(),
                            .out = platform::Stdio::pipe(),
                            .err = platform::Stdio::pipe()};
  for (const auto& [name, value] : env)
    command.env.insert_or_assign(name, value);
  return command;
}

std::string command_output_text(std::string_view kept) {
  std::string text = decode_utf8_lossy(kept);
  if (kept.size() >= kOutputCap)
    text += kOutputCutMarker;
  return text;
}

asio::awaitable<Result<json::value>> run_shell_command(framework::App app, std::string folder,
                                                       Mode mode, bool whole_computer,
                                                       json::object args) {
  if (mode == Mode::kReadOnly)
    co_return fail(ErrorKind::kReadOnly, "Commands do not run in a read-only folder.");
  const std::optional<std::string> text = read_command_text(args, quote_shell_word);
  if (!text)
    co_return fail(ErrorKind::kDenied, "No command was named.");
  // Only full access runs commands, so nothing is asked in any other mode.
  if (Result<void> allowed = check_command_mode(mode); !allowed)
    co_return fail(allowed.error());
  const std::vector<EnvPair> env = read_command_env(args);
  // An argument ends at its first NUL byte: such a text could only run cut short.
  if (holds_nul(*text))
    co_return fail(platform::start_failure(std::make_error_code(std::errc::invalid_argument)));
  if (!whole_computer) {
    const bool allowed = co_await person_allows(app, folder, *text, env);
    // A call cancelled while the dialog was open runs nothing, whatever the answer was.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (!allowed || state.cancelled() != asio::cancellation_type::none)
      co_return fail(ErrorKind::kDenied, "You did not allow that command.");
  }
  const CommandTimeout timeout = read_command_timeout(args);
  Result<platform::Command> command = build_folder_command(folder, mode, *text, env);
  if (!command)
    co_return fail(command.error());
  Result<platform::Child> started = platform::start_child(std::move(*command));
  if (!started)
    co_return fail(started.error());
  platform::AsyncChild child(co_await asio::this_coro::executor, std::move(*started));
  const platform::OutputCap cap{.bytes = kOutputCap, .keep = platform::OutputCap::Keep::kHead};
  Result<platform::RunOutcome> outcome = co_await child.run_to_end(cap, cap, timeout.limit);
  if (!outcome)
    co_return reply(-1, {}, {});
  if (!outcome->status) {
    co_return fail(ErrorKind::kTimeout, "The command ran past " + whole_seconds(timeout.shown) +
                                            " seconds and was stopped.");
  }
  co_return reply(exit_code_of(*outcome->status), outcome->out.bytes, outcome->err.bytes);
}

}  // namespace tellune::local_work
