#pragma once

// A fake `docker` for the tests of the local server stack: a shell script that appends each
// call's arguments and engine settings to a log and answers `context inspect`, `info` and
// Compose commands ("--config … compose …") as told.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/local_work/shell_words.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::local_stack {

struct FakeDocker {
  // What `context inspect` prints.
  std::string context_answer = R"("unix:///run/fake-docker.sock")";
  // The shell statement that ends `info`: "exit 0", "exit 1", "exec /bin/sleep 30".
  std::string info_ending = "exit 0";
  // The shell statement that ends the plain `compose` command ("compose version").
  std::string compose_version_ending = "exit 0";
  // The shell statements of a Compose command, which runs in the stack folder with its
  // arguments in "$@".
  std::string compose_body = "exit 0";
};

// Writes `{folder}/docker` and answers its path; the calls go to `{folder}/docker.log`.
inline std::filesystem::path write_fake_docker(const testing::TempDir& dir, std::string_view folder,
                                               const FakeDocker& fake) {
  const std::filesystem::path log = dir / folder / "docker.log";
  const std::string script =
      "#!/bin/sh\n"
      "echo \"$* | DOCKER_HOST=${DOCKER_HOST-unset} DOCKER_CONTEXT=${"
      "DOCKER_CONTEXT-unset}\" >> '" +
      log.string() +
      "'\n"
      "case \"$1\" in\n"
      "  context) printf '%s\\n' '" +
      fake.context_answer +
      "' ;;\n"
      "  info) " +
      fake.info_ending +
      " ;;\n"
      "  compose) " +
      fake.compose_version_ending +
      " ;;\n"
      "  --config)\n" +
      fake.compose_body +
      "\n ;;\n"
      "esac\n";
  const std::filesystem::path docker = dir.write(std::filesystem::path(folder) / "docker", script);
  std::filesystem::permissions(docker, std::filesystem::perms::owner_all);
  return docker;
}

// One Compose command the fake answers: its arguments, exactly, and the shell statements that
// answer it.
struct ComposeAnswer {
  std::vector<std::string> args;
  std::string body;
};

// A `compose_body` that runs the body of the answer whose arguments are exactly those of the
// call, and fails any other call with code 97, printing its arguments (each in brackets).
inline std::string compose_answers(const std::vector<ComposeAnswer>& answers) {
  std::string body = "call=$(printf '[%s]' \"$@\")\n";
  for (const ComposeAnswer& answer : answers) {
    std::string expected;
    for (const std::string& arg : answer.args)
      expected += "[" + arg + "]";
    body += (&answer == &answers.front() ? "if" : "elif") + std::string(" [ \"$call\" = ") +
            local_work::quote_shell_word(expected) + " ]; then\n" + answer.body + "\n";
  }
  body += std::string(answers.empty() ? "if true; then\n" : "else\n") +
          "printf 'unexpected docker call: %s\\n' \"$call\" >&2; exit 97\nfi";
  return body;
}

// The calls the fake received, one line each.
inline std::string fake_docker_calls(const testing::TempDir& dir, std::string_view folder) {
  return testing::read_file(dir / folder / "docker.log");
}

}  // namespace tellune::local_stack
