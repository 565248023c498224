#include "src/local_work/shell_words.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tellune::local_work {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool only_safe(std::string_view word, std::string_view punctuation) {
  return !word.empty() && std::ranges::all_of(word, [&](char c) {
    return is_ascii_alnum(c) || punctuation.find(c) != std::string_view::npos;
  });
}

// The characters cmd acts on while it reads a command line, outside or inside quotes.
constexpr std::string_view kCmdMetacharacters = "()%!^\"<>&|";

// Everything before the first "=" of an environment entry (a name may not hold one).
std::string_view entry_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

std::string quote_shell_word(std::string_view word) {
  if (only_safe(word, "-_./=:,@%+"))
    return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string quote_cmd_word(std::string_view word) {
  if (only_safe(word, "-_./=:,@+\\"))
    return std::string(word);
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"')
      quoted += "\"\"";
    else
      quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (kCmdMetacharacters.find(c) != std::string_view::npos)
      escaped += '^';
    escaped += c;
  }
  return escaped;
}

Result<void> check_command_mode(Mode mode) {
  if (mode != Mode::kFullAccess)
    return fail(ErrorKind::kDenied,
                "This computer has no sandbox for writing in a folder; use full access.");
  return {};
}

Result<CmdCommand> build_cmd_command(std::string_view system_folder, std::string_view folder,
                                     Mode mode, std::string_view text,
                                     const std::vector<std::string>& app_environment,
                                     const std::vector<EnvPair>& env) {
  if (Result<void> allowed = check_command_mode(mode); !allowed)
    return fail(allowed.error());
  std::string application(system_folder);
  if (!application.empty() && application.back() != '\\')
    application += '\\';
  application += "cmd.exe";
  CmdCommand command{.application = application,
                     .command_line = "\"" + application + "\" /S /C \"" + std::string(text) + "\"",
                     .working_folder = std::string(folder),
                     .environment = app_environment};
  for (const auto& [name, value] : env) {
    const std::string folded = unicode_lower(name);
    std::erase_if(command.environment, [&](const std::string& entry) {
      return unicode_lower(entry_name(entry)) == folded;
    });
    command.environment.push_back(name + "=" + value);
  }
  return command;
}

}  // namespace tellune::local_work
