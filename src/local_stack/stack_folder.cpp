#include "src/local_stack/stack_folder.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "src/local_stack/deployment_template.hpp"
#include "src/local_stack/stack_files.hpp"

namespace tellune::local_stack {
namespace {

namespace fs = std::filesystem;

Result<std::string> uuid_key() {
  std::string key;
  for (int i = 0; i < 2; ++i) {
    Result<Uuid> part = Uuid::new_v4();
    if (!part)
      return fail(part.error());
    key += part->to_simple_string();
  }
  return key;
}

template <std::size_t kBytes>
Result<std::string> random_hex() {
  std::array<std::uint8_t, kBytes> bytes{};
  if (Result<void> filled = random_bytes(bytes); !filled)
    return fail(filled.error());
  return to_hex(bytes);
}

bool exists_as_anything(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

std::string loopback(std::string_view scheme, std::uint16_t port) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

}  // namespace

Result<StackKeys> generate_stack_keys() {
  StackKeys keys;
  for (std::string* key : {&keys.secret_key, &keys.vault_master_key, &keys.postgres_password}) {
    Result<std::string> made = uuid_key();
    if (!made)
      return fail(made.error());
    *key = std::move(*made);
  }
  // The object store takes user names of up to 20 characters and passwords of up to 40.
  Result<std::string> access = random_hex<10>();
  if (!access)
    return fail(access.error());
  Result<std::string> secret = random_hex<20>();
  if (!secret)
    return fail(secret.error());
  keys.storage_access_key = std::move(*access);
  keys.storage_secret_key = std::move(*secret);
  return keys;
}

std::string desktop_override(const Instance& instance) {
  std::string text =
      "services:\n"
      "  app:\n"
      "    ports: !override\n"
      "      - \"127.0.0.1:" +
      std::to_string(instance.api_port) +
      ":8000\"\n"
      "  frontend:\n"
      "    ports: !override\n"
      "      - \"127.0.0.1:" +
      std::to_string(instance.frontend_port) + ":3000\"\n";
  if (instance.id != kLegacyInstanceId)
    text += "    environment:\n      SESSION_COOKIE_NAMESPACE: \"" + instance.id + "\"\n";
  return text;
}

std::string compose_env_literal(std::string_view value) {
  std::string quoted = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
      case '"':
      case '$':
        quoted += '\\';
        quoted += c;
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + "\"";
}

std::string env_file_text(const Instance& instance, const fs::path& workspaces,
                          const StackKeys& keys) {
  const std::string site = loopback("http", instance.frontend_port);
  const std::string lines[][2] = {
      {"MORVIK_VERSION", std::string(kPlatformRelease)},
      {"SECRET_KEY", keys.secret_key},
      {"VAULT_MASTER_KEY", keys.vault_master_key},
      {"POSTGRES_PASSWORD", keys.postgres_password},
      {"PUBLIC_SITE_URL", site},
      {"PUBLIC_API_URL", loopback("http", instance.api_port)},
      {"PUBLIC_WS_URL", loopback("ws", instance.api_port)},
      {"FRONTEND_URL", site},
      {"CORS_ORIGINS", "[\"" + site + "\"]"},
      {"SANDBOX_WORKSPACE_ROOT", compose_env_literal(decode_utf8_lossy(workspaces.native()))},
      {"FILE_STORAGE_S3_ACCESS_KEY", keys.storage_access_key},
      {"FILE_STORAGE_S3_SECRET_KEY", keys.storage_secret_key},
  };
  std::string text;
  for (const auto& [key, value] : lines)
    text += key + "=" + value + "\n";
  return text;
}

namespace {

// The files of the folder, each written whole; the first failure gives the system's message.
Result<void> write_stack_files(const fs::path& stack_dir, const Instance& instance) {
  std::error_code error;
  fs::create_directories(stack_dir, error);
  if (error)
    return fail(system_message(error.value()));

  const fs::path compose_file = stack_dir / "docker-compose.yml";
  if (!exists_as_anything(compose_file)) {
    if (Result<void> written = replace_file_durably(compose_file, deployment_template()); !written)
      return written;
  }
  if (Result<void> written = replace_file_durably(stack_dir / "docker-compose.desktop.yml",
                                                  desktop_override(instance));
      !written)
    return written;

  const fs::path env_file = stack_dir / ".env";
  if (instance.id != kLegacyInstanceId && !exists_as_anything(env_file)) {
    const fs::path workspaces = stack_dir / "workspaces";
    fs::create_directories(workspaces, error);
    if (error)
      return fail(system_message(error.value()));
    Result<StackKeys> keys = generate_stack_keys();
    if (!keys)
      return fail(keys.error());
    return replace_file_durably(env_file, env_file_text(instance, workspaces, *keys));
  }
  return {};
}

}  // namespace

Result<fs::path> write_stack_folder(const fs::path& stack_dir, const Instance& instance) {
  if (Result<void> written = write_stack_files(stack_dir, instance); !written)
    return fail("Cannot write the stack folder " + stack_dir.string() + ": " +
                written.error().message);
  return stack_dir;
}

Result<fs::path> write_stack_folder(const framework::App& app, const Instance& instance) {
  Result<fs::path> stack_dir = instance_stack_dir(app, instance);
  if (!stack_dir)
    return fail(stack_dir.error());
  return write_stack_folder(*stack_dir, instance);
}

}  // namespace tellune::local_stack
