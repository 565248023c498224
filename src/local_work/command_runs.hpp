#pragma once

// "shell.run": one command line that a server agent runs in a folder of this computer, once
// the request policy has named the folder and the mode. Only full access runs commands (this
// computer cannot keep a command's writes inside a folder), and outside a whole-computer grant
// the person approves every single command, with the environment it gets, in a dialog. The
// shell is /bin/sh by its absolute path, in the folder, with the application's environment and
// the request's variables over it. The run is bounded in time (the dialog's wait not counted),
// each output stream keeps its first 1 MiB while being drained to its end, and every process
// the command started ends with the run: at the reply, at the time limit or when the call is
// cancelled.
//
// The reply is {"exit_code", "stdout", "stderr"}: the exit code (128 + the signal's number for a
// command ended by a signal, as a shell reports it; -1 when its status could not be read) and
// both streams decoded as UTF-8 with invalid sequences replaced.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/dialog.hpp"
#include "platform/process.hpp"
#include "src/local_work/folder_grants.hpp"
#include "src/local_work/shell_words.hpp"

namespace tellune::local_work {

// What each output stream keeps, and the marker that follows a stream that reached it.
inline constexpr std::size_t kOutputCap = 1024 * 1024;
inline constexpr std::string_view kOutputCutMarker = "\n[output cut at 1 MiB]";

inline constexpr double kDefaultCommandTimeout = 600;
inline constexpr double kShortestCommandTimeout = 1;
// No agent waits a week for one command; a longer time-out is taken as this one, which also
// keeps any value the request can send within what a timer can hold.
inline constexpr double kLongestCommandTimeout = 7 * 24 * 3600;

inline constexpr char kRunButton[] = "Run";
inline constexpr char kDontRunButton[] = "Don't run";

// The time limit a request asks for.
struct CommandTimeout {
  // The seconds the time-out message names: the request's number (the default when it gave
  // none), or the longest limit when it asked for more.
  double shown = kDefaultCommandTimeout;
  std::chrono::steady_clock::duration limit;
};

// `timeout`: a JSON number of seconds, whole or fractional; anything else is the default.
// The limit is at least one second and at most the longest.
CommandTimeout read_command_timeout(const boost::json::object& args);

// The command text: a string unchanged, or an array's string words quoted by `quote` and
// joined with single spaces (other elements skipped). None for any other value or none.
std::optional<std::string> read_command_text(const boost::json::object& args,
                                             std::string (*quote)(std::string_view));

// The string entries of `env`, in the request's order. A name this system cannot hold (empty,
// or with "=" or a NUL byte) or a value with a NUL byte could only be set as something else,
// so such an entry is left out like one whose value is not a string.
std::vector<EnvPair> read_command_env(const boost::json::object& args);

// The question before a command runs: the folder, the command text and every variable it gets.
framework::ConsentDialog command_consent_dialog(std::string_view folder, std::string_view text,
                                                const std::vector<EnvPair>& env);

// The child of a run in full access: /bin/sh -c with the text, in `folder`, with `env` over
// the application's environment, input from the null device and both outputs piped. Refuses
// every other mode.
Result<platform::Command> build_folder_command(std::string_view folder, Mode mode,
                                               std::string_view text,
                                               const std::vector<EnvPair>& env);

// One stream of the reply: the kept bytes, the marker when they reached the cap, decoded.
std::string command_output_text(std::string_view kept);

// The run, as described above. `whole_computer` is true when a whole-computer grant
// authorised the call: no dialog is shown then.
boost::asio::awaitable<Result<boost::json::value>> run_shell_command(framework::App app,
                                                                     std::string folder, Mode mode,
                                                                     bool whole_computer,
                                                                     boost::json::object args);

}  // namespace tellune::local_work
