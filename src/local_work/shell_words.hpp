#pragma once

// How a command that the server gives as a list of words becomes one command text for the
// shell that runs it, and how a Windows host starts its shell. Both shells are driven by text,
// so every word is quoted for the shell that will read it; neither is ever found through a
// search path that a request could change.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "src/local_work/folder_grants.hpp"

namespace tellune::local_work {

// One environment variable set for a command, on top of the application's own environment.
using EnvPair = std::pair<std::string, std::string>;

// A word for a POSIX shell: a non-empty word of letters, digits and "-_./=:,@%+" only stays as
// it is; any other word is put in single quotes, each single quote inside written '\''. So
// `it's` becomes 'it'\''s' and the empty word ''.
std::string quote_shell_word(std::string_view word);

// A word for cmd: a non-empty word of letters, digits and "-_./=:,@+\" only stays as it is; any
// other word is put in double quotes with each inner double quote doubled, and then every
// character that cmd itself would act on (the quotes included) is escaped with "^", so that cmd
// hands the quoted word to the program unchanged. So `a b` becomes ^"a b^" and `50%` ^"50^%^".
std::string quote_cmd_word(std::string_view word);

// The refusal of every mode but full access: this computer cannot keep a command's writes
// inside a folder.
Result<void> check_command_mode(Mode mode);

// A cmd run as a Windows host starts it: the program by its full path, the command line given
// raw, the working folder and the whole environment block.
struct CmdCommand {
  std::string application;
  std::string command_line;
  std::string working_folder;
  std::vector<std::string> environment;

  friend bool operator==(const CmdCommand&, const CmdCommand&) = default;
};

// The Windows form of a command run: cmd.exe of `system_folder` (the application's own system
// folder, never a search path), `/S /C "text"` so that cmd keeps the text between the outer
// quotes exactly, `folder` as the working folder, and `app_environment` ("NAME=value" entries)
// with `env` set over it, names compared without regard to case as Windows does. Refuses every
// mode but full access.
Result<CmdCommand> build_cmd_command(std::string_view system_folder, std::string_view folder,
                                     Mode mode, std::string_view text,
                                     const std::vector<std::string>& app_environment,
                                     const std::vector<EnvPair>& env);

}  // namespace tellune::local_work
