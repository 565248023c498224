#include "src/local_stack/local_instances.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "platform/durable_file.hpp"
#include "platform/unique_fd.hpp"
#include "src/app/app_services.hpp"
#include "src/local_stack/stack_files.hpp"

namespace tellune::local_stack {
namespace {

constexpr std::size_t kMaxNameChars = 80;
constexpr std::string_view kRegistryFile = "local-instances.json";
constexpr std::string_view kCannotSave = "Cannot save local instances: ";

// U+0000 to U+001F and U+007F to U+009F, as UTF-8.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F)
      return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F)
        return true;
    }
  }
  return false;
}

bool valid_name(std::string_view name) {
  return !trim_white_space(name).empty() && char_count(name) <= kMaxNameChars &&
         !has_control_character(name);
}

// The application's folders the registry is read with: the registry file lives in the
// configuration folder, the instances' own folders in the data folder.
struct RegistryFolders {
  std::filesystem::path config;
  std::filesystem::path data;
};

Result<RegistryFolders> registry_folders(const framework::App& app) {
  Result<std::filesystem::path> config = app.config_dir();
  if (!config)
    return fail(config.error());
  Result<std::filesystem::path> data = app.data_dir();
  if (!data)
    return fail(data.error());
  return RegistryFolders{std::move(*config), std::move(*data)};
}

// A socket listening at 127.0.0.1:`port`, or none when the port cannot be taken.
platform::UniqueFd listen_on_loopback(std::uint16_t port) {
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket)
    return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 1) != 0)
    return {};
  return socket;
}

Result<std::string> new_instance_id() {
  Result<Uuid> id = Uuid::new_v4();
  if (!id)
    return fail(id.error());
  return id->to_string();
}

}  // namespace

std::string canonical_instance_id(std::string_view id) {
  if (id == kLegacyInstanceId)
    return std::string(id);
  if (std::optional<Uuid> uuid = Uuid::parse(id))
    return uuid->to_string();
  return std::string(id);
}

Instance legacy_instance() {
  return Instance{.id = std::string(kLegacyInstanceId),
                  .name = "Tellune (existing installation)",
                  .frontend_port = 3000,
                  .api_port = 8000,
                  .installed = true};
}

Result<void> validate_instances(std::span<const Instance> instances) {
  std::set<std::string_view> ids;
  std::set<std::uint16_t> ports;
  for (const Instance& instance : instances) {
    if (instance.id != kLegacyInstanceId && !Uuid::parse(instance.id))
      return fail("Invalid local instance id.");
    if (!ids.insert(instance.id).second || !valid_name(instance.name))
      return fail("Invalid or duplicate local instance.");
    for (std::uint16_t port : {instance.frontend_port, instance.api_port}) {
      if (port < 1024 || !ports.insert(port).second)
        return fail("Local instances have invalid or overlapping ports.");
    }
  }
  return {};
}

Result<std::vector<Instance>> read_instances(const std::filesystem::path& config_dir,
                                             const std::filesystem::path& data_dir) {
  Result<std::optional<std::string>> text = read_utf8_file(config_dir / kRegistryFile);
  if (!text)
    return fail(text.error());
  std::vector<Instance> instances;
  if (*text) {
    Result<std::vector<Instance>> read = json::read<std::vector<Instance>>(**text);
    if (!read)
      return fail(full_sentence("Cannot read local instance registry: " + read.error().message));
    instances = std::move(*read);
  }
  for (Instance& instance : instances)
    instance.id = canonical_instance_id(instance.id);
  std::error_code error;
  const bool legacy_installed =
      std::filesystem::exists(data_dir / "local-stack" / "docker-compose.yml", error);
  const bool listed = std::ranges::any_of(
      instances, [](const Instance& instance) { return instance.id == kLegacyInstanceId; });
  if (legacy_installed && !listed)
    instances.push_back(legacy_instance());
  if (Result<void> valid = validate_instances(instances); !valid)
    return fail(valid.error());
  return instances;
}

Result<std::vector<Instance>> read_instances(const framework::App& app) {
  Result<RegistryFolders> folders = registry_folders(app);
  if (!folders)
    return fail(folders.error());
  return read_instances(folders->config, folders->data);
}

Result<void> save_instances(const std::filesystem::path& file,
                            std::span<const Instance> instances) {
  if (Result<void> valid = validate_instances(instances); !valid)
    return valid;
  if (!file.has_parent_path())
    return fail("No instance configuration directory.");
  const std::vector<Instance> list(instances.begin(), instances.end());
  if (Result<void> written = replace_file_durably(file, json::write(list, json::Layout::kPretty));
      !written)
    return fail(std::string(kCannotSave) + written.error().message);
  return {};
}

Result<std::vector<Instance>> change_instances(const std::filesystem::path& config_dir,
                                               const std::filesystem::path& data_dir,
                                               const InstancesChange& change) {
  const std::filesystem::path file = config_dir / kRegistryFile;
  const auto lock = platform::lock_file(file);
  if (!lock)
    return fail(std::string(kCannotSave) + system_message(lock.error().error));
  Result<std::vector<Instance>> instances = read_instances(config_dir, data_dir);
  if (!instances)
    return fail(instances.error());
  if (Result<void> changed = change(*instances); !changed)
    return fail(changed.error());
  if (Result<void> saved = save_instances(file, *instances); !saved)
    return fail(saved.error());
  return instances;
}

Result<std::vector<Instance>> change_instances(const framework::App& app,
                                               const InstancesChange& change) {
  Result<RegistryFolders> folders = registry_folders(app);
  if (!folders)
    return fail(folders.error());
  return change_instances(folders->config, folders->data, change);
}

Result<Instance> allocate_instance(std::span<const Instance> instances, std::string_view name,
                                   PortPlan plan) {
  std::set<std::uint32_t> used;
  for (const Instance& instance : instances) {
    used.insert(instance.frontend_port);
    used.insert(instance.api_port);
  }
  for (std::uint32_t i = 0; i < plan.pairs; ++i) {
    const std::uint32_t frontend = plan.frontend_base + i;
    const std::uint32_t api = plan.api_base + i;
    if (frontend > 65535 || api > 65535)
      break;
    if (used.contains(frontend) || used.contains(api))
      continue;
    // Both held at once: a pair is only free when neither port is taken.
    const platform::UniqueFd frontend_socket = listen_on_loopback(frontend);
    if (!frontend_socket)
      continue;
    const platform::UniqueFd api_socket = listen_on_loopback(api);
    if (!api_socket)
      continue;
    Result<std::string> id = new_instance_id();
    if (!id)
      return fail(id.error());
    const Instance instance{.id = std::move(*id),
                            .name = std::string(trim_white_space(name)),
                            .frontend_port = static_cast<std::uint16_t>(frontend),
                            .api_port = static_cast<std::uint16_t>(api),
                            .installed = false};
    if (Result<void> valid = validate_instances(std::span(&instance, 1)); !valid)
      return fail(valid.error());
    return instance;
  }
  return fail("No free local ports are available. Stop an unused application and retry.");
}

Result<Instance> find_local_instance(const framework::App& app, std::string_view id) {
  Result<std::vector<Instance>> instances = read_instances(app);
  if (!instances)
    return fail(instances.error());
  const std::string wanted = canonical_instance_id(id);
  for (Instance& instance : *instances) {
    if (instance.id == wanted)
      return std::move(instance);
  }
  return fail("This local instance no longer exists.");
}

std::filesystem::path instance_stack_dir(const std::filesystem::path& data_dir,
                                         const Instance& instance) {
  if (instance.id == kLegacyInstanceId)
    return data_dir / "local-stack";
  return data_dir / "local-stacks" / instance.id;
}

Result<std::filesystem::path> instance_stack_dir(const framework::App& app,
                                                 const Instance& instance) {
  Result<std::filesystem::path> data_dir = app.data_dir();
  if (!data_dir)
    return fail(data_dir.error());
  return instance_stack_dir(*data_dir, instance);
}

url::Url instance_loopback_url(const Instance& instance) {
  const std::string_view host = instance.id == kLegacyInstanceId ? "localhost" : "127.0.0.1";
  const std::string text =
      "http://" + std::string(host) + ":" + std::to_string(instance.frontend_port) + "/";
  // A loopback host and a port always make a valid URL.
  return *url::Url::parse(text);
}

std::optional<Instance> instance_serving(const std::optional<url::Url>& server,
                                         std::span<const Instance> instances) {
  if (!server)
    return std::nullopt;
  const url::Origin origin = server->origin();
  for (const Instance& instance : instances) {
    if (instance_loopback_url(instance).origin() == origin)
      return instance;
  }
  return std::nullopt;
}

Result<std::optional<Instance>> resolve_local_server(const framework::App& app) {
  const settings::Settings saved = app::settings_of(app).load_settings_or_default();
  std::optional<url::Url> server;
  if (saved.server_url) {
    if (Result<url::Url> parsed = url::Url::parse(*saved.server_url))
      server = std::move(*parsed);
  }
  Result<std::vector<Instance>> instances = read_instances(app);
  if (!instances)
    return fail(instances.error());
  return instance_serving(server, *instances);
}

}  // namespace tellune::local_stack
