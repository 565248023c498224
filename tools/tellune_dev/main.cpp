// tellune-dev runs the real core with the headless backend, for tests and for a person
// checking behaviour by hand.

#include <pthread.h>
#include <signal.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_unit.hpp"
#include "tools/tellune_dev/command.hpp"

namespace tellune::dev {

int run_install_scheme_handler(Args args);
int run_settings(Args args);
int run_address(Args args);
int run_backoff(Args args);
int run_call(Args args);
int run_coding_runtime(Args args);
int run_device(Args args);
int run_crash(Args args);
int run_endpoints(Args args);
int run_fingerprint(Args args);
int run_frame(Args args);
int run_identity(Args args);
int run_ipc(Args args);
int run_local_stack(Args args);
int run_local_status(Args args);
int run_managed_config(Args args);
int run_routine_authorize(Args args);
int run_routine_folder(Args args);
int run_sign_in(Args args);
int run_url(Args args);

namespace {

// One row per subcommand; each lives in its own file beside this one.
constexpr auto kCommands = std::to_array<Command>({
    {"address", "normalize-typed|normalize-managed|choose|same-server ...", run_address},
    {"backoff", "N", run_backoff},
    {"call", "OP ARGS_JSON [OP ARGS_JSON]... [--answer BUTTON]...", run_call},
    {"coding-runtime", "find|ensure", run_coding_runtime},
    {"device", "status", run_device},
    {"crash", "panic|uncaught-panic|throw|segv|abort", run_crash},
    {"endpoints", "url|check|socket ...", run_endpoints},
    {"fingerprint", "TOKEN", run_fingerprint},
    {"frame", "read TEXT | write hello|ping|result ...", run_frame},
    {"identity", "ORIGIN ACCESS_TOKEN", run_identity},
    {"install-scheme-handler", "PROGRAM", run_install_scheme_handler},
    {"ipc", "COMMAND ARGS_JSON [--window LABEL] [--origin URL] [--timeout SECONDS]", run_ipc},
    {"local-stack", "instances | add NAME | write ID | compose ID ... | engine", run_local_stack},
    {"local-status", "", run_local_status},
    {"managed-config", "", run_managed_config},
    {"routine-authorize", "ARGS_JSON [--windows]", run_routine_authorize},
    {"routine-folder", "PATH [--windows]", run_routine_folder},
    {"sign-in", "url PAGE | accept CALLBACK_URL PENDING_JSON", run_sign_in},
    {"settings", "roundtrip|load|set SETTER ARGS_JSON_ARRAY", run_settings},
    {"url", "INPUT [BASE]", run_url},
});

// The usage goes to standard output when asked for with --help, otherwise to standard error
// beside a failing exit code.
int usage(std::FILE* out, int code) {
  std::fputs("usage: tellune-dev COMMAND [ARGS...]\n", out);
  for (const Command& command : kCommands) {
    std::fprintf(out, "  %.*s %.*s\n", static_cast<int>(command.name.size()), command.name.data(),
                 static_cast<int>(command.usage.size()), command.usage.data());
  }
  return code;
}

// A request to end from outside (a terminal's Ctrl-C, `kill`) ends the runs the command started,
// as the application's quit does, then ends the tool as the signal would have. The signals are
// blocked before any thread starts, so that only a thread of their own takes them; one that the
// tool was started ignoring (a background job's SIGINT) stays ignored.
void end_runs_on_signals() {
  sigset_t ends;
  ::sigemptyset(&ends);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
      ::sigaddset(&ends, signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &ends, nullptr);
  std::thread([ends] {
    int signal = 0;
    while (::sigwait(&ends, &signal) != 0) {
    }
    platform::end_all_runs();
    std::signal(signal, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &ends, nullptr);
    ::raise(signal);
  }).detach();
}

}  // namespace
}  // namespace tellune::dev

int main(int argc, char** argv) {
  using namespace tellune::dev;
  if (argc < 2)
    return usage(stderr, 2);
  const std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help")
    return usage(stdout, 0);
  tellune::platform::ignore_broken_pipes();
  end_runs_on_signals();
  const std::vector<std::string_view> args(argv + 2, argv + argc);
  for (const Command& command : kCommands) {
    if (command.name == name)
      return command.run(args);
  }
  return usage(stderr, 2);
}
