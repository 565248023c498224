#pragma once

// The IPC dispatcher: the fixed table of the commands the application's pages may call, and
// the handler the application registers with the framework.
//
// A name is looked up exactly and case-sensitively, before anything of the call is read, so an
// unknown name costs no JSON work; the framework answers it with "Command {name} not found".
// A command that runs on the main thread reads its handles and arguments and replies before
// the handler returns. A command that runs as a task is moved whole into a task of the async
// runtime first, and reads its arguments there. A command whose body would wait on the disk or
// the keychain reads its handles and arguments on the main thread, then runs its body on the
// blocking pool after the bodies of such commands called before it, and replies from there.
// The handler keeps nothing between calls.

#include <span>
#include <string_view>

#include "framework/app.hpp"
#include "framework/ipc.hpp"

namespace tellune::shell {

// Where a command runs: on the main thread, as a task of the async runtime, or on the blocking
// pool in the order of the calls.
enum class Runs { kMain, kTask, kInOrder };

struct CommandRow {
  std::string_view name;
  Runs runs;
  // Carries the call out: answers it on the spot (kMain), or moves the invoke into a task.
  std::function<void(const framework::App& app, framework::Invoke& invoke)> run;
};

// Every command, sorted by name.
std::span<const CommandRow> command_table();

// The row of `name`, or null. Allocates nothing.
const CommandRow* find_command(std::string_view name);

// The dispatcher for `app`. It holds the application weakly, so registering it with the same
// application keeps nothing alive. Tasks use the application's AsyncRuntime.
framework::CommandHandler invoke_handler(const framework::App& app);

}  // namespace tellune::shell
