#pragma once

// The stack folder of a local instance: the Compose project that the container engine runs for
// it. Before any Compose command, `write_stack_folder` makes sure the folder holds
//   docker-compose.yml           the deployment template, written only when the folder has
//                                none (a hand-edited file is kept as it is);
//   docker-compose.desktop.yml   the override that publishes the instance on the loopback
//                                interface at its own ports, rewritten every time;
//   .env                         the instance's settings and generated keys, written once and
//                                never for the adopted "legacy" installation (which has its own);
//   workspaces                   the sandbox workspace root, created with that first .env.
// Compose reads the template first and the override second, so the override wins.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/local_stack/platform_release.hpp"

namespace tellune::local_stack {

// The keys generated into a new .env.
struct StackKeys {
  // Each 64 lower-case hexadecimal digits: two random UUIDs without hyphens.
  std::string secret_key;
  std::string vault_master_key;
  std::string postgres_password;
  // The object store's keys, which the template requires and so every .env carries.
  std::string storage_access_key;
  std::string storage_secret_key;
};

// Fresh keys from the system's cryptographic random generator.
Result<StackKeys> generate_stack_keys();

// The text of docker-compose.desktop.yml for `instance`: the API at
// "127.0.0.1:{api_port}:8000", the console at "127.0.0.1:{frontend_port}:3000", both replacing
// the template's ports, and the console's SESSION_COOKIE_NAMESPACE set to the id (left out for
// "legacy").
std::string desktop_override(const Instance& instance);

// `value` as a double-quoted value of a Compose .env file that Compose reads back unchanged:
// backslash, double quote and "$" escaped (so that no variable is expanded), line breaks as
// "\n" and "\r".
std::string compose_env_literal(std::string_view value);

// The text of a new .env: the release, the keys, the public addresses of the instance's ports,
// and the sandbox workspace root `workspaces`, one KEY=value line each, ending in a line feed.
std::string env_file_text(const Instance& instance, const std::filesystem::path& workspaces,
                          const StackKeys& keys);

// Makes `stack_dir` ready for Compose as described above and answers it. The first failure ends
// it with "Cannot write the stack folder {stack_dir}: {the system's message}"; what was written
// before stays. Each file is replaced whole, so a failure leaves no .env and the next call
// generates new keys.
Result<std::filesystem::path> write_stack_folder(const std::filesystem::path& stack_dir,
                                                 const Instance& instance);
// The same for the instance's folder in the application's data folder.
Result<std::filesystem::path> write_stack_folder(const framework::App& app,
                                                 const Instance& instance);

}  // namespace tellune::local_stack
