#include "src/local_stack/local_setup.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "src/app/managed_config.hpp"
#include "src/local_stack/docker_runtime.hpp"
#include "src/local_stack/instance_readiness.hpp"
#include "src/local_stack/operation_lock.hpp"
#include "src/local_stack/progress.hpp"
#include "src/local_stack/runtime_resources.hpp"
#include "src/local_stack/stack_actions.hpp"
#include "src/local_stack/stack_folder.hpp"

namespace tellune::local_stack {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMinPasswordLength = 8;
constexpr std::size_t kMaxOrganizationLength = 100;
constexpr std::size_t kMaxInstanceNameLength = 80;
constexpr std::array<std::string_view, 4> kProviders = {"openai", "google", "anthropic",
                                                        "openrouter"};

constexpr std::string_view kBootstrapScript =
    "import json,os; from app.commands.bootstrap import bootstrap; "
    "o=json.loads(os.environ['MORVIK_BOOTSTRAP_OWNER']); "
    "bootstrap.main(args=['--email',o['email'].strip(),'--password',o['password'],'--org',"
    "o['organization'].strip(),'--provider',o['provider']])";

bool is_email_address(std::string_view text) {
  const std::string_view email = trim_white_space(text);
  const std::u32string characters = code_points(email);
  if (std::ranges::any_of(characters, is_white_space))
    return false;
  const std::size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0)
    return false;
  const std::string_view domain = email.substr(at + 1);
  return !domain.empty() && domain.find('.') != std::string_view::npos;
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_instance_name(std::string_view name) {
  return !trim_white_space(name).empty() && char_count(name) <= kMaxInstanceNameLength &&
         std::ranges::none_of(code_points(name), is_control);
}

// The key as the bootstrap gets it, none when there is no key worth passing.
std::optional<std::string> bootstrap_key(const Owner& owner) {
  if (!owner.api_key)
    return std::nullopt;
  const std::string_view key = trim_white_space(*owner.api_key);
  if (key.empty())
    return std::nullopt;
  return std::string(key);
}

// A new entry, allowed by the managed configuration and saved with the others, or the entry of
// `instance_id` as it is.
Result<Instance> choose_instance(const framework::App& app, const std::vector<Instance>& instances,
                                 const Owner& owner) {
  if (owner.instance_id && !owner.instance_id->empty()) {
    const std::string id = canonical_instance_id(*owner.instance_id);
    const auto found = std::ranges::find(instances, id, &Instance::id);
    if (found == instances.end())
      return fail("This instance no longer exists.");
    if (found->installed)
      return fail("This instance is already installed. Connect to it instead.");
    return *found;
  }
  std::optional<Instance> added;
  Result<std::vector<Instance>> saved =
      change_instances(app, [&](std::vector<Instance>& present) -> Result<void> {
        Result<Instance> allocated =
            allocate_instance(present, owner.instance_name.value_or(owner.organization));
        if (!allocated)
          return fail(allocated.error());
        if (std::optional<std::string> refused =
                app::managed_lock_notice(app, instance_loopback_url(*allocated)))
          return fail(*refused);
        present.push_back(*allocated);
        added = std::move(*allocated);
        return {};
      });
  if (!saved)
    return fail(saved.error());
  return std::move(*added);
}

Result<void> mark_installed(const framework::App& app, const std::string& id) {
  Result<std::vector<Instance>> saved =
      change_instances(app, [&](std::vector<Instance>& present) -> Result<void> {
        for (Instance& instance : present) {
          if (instance.id == id)
            instance.installed = true;
        }
        return {};
      });
  if (!saved)
    return fail(saved.error());
  return {};
}

// Engine, tool and Compose: everything the set-up needs before it touches the registry.
Result<std::filesystem::path> prepare_runtime(const framework::App& app) {
  if (Result<void> running = ensure_docker_running(app); !running)
    return fail(running.error());
  std::optional<std::filesystem::path> docker = find_docker_executable();
  if (!docker)
    return fail(kRuntimeNotInstalled);
  Result<platform::Command> version = docker_command(*docker);
  if (!version)
    return fail(version.error());
  version->args = {"compose", "version"};
  Result<StackOutput> checked = run_stack_command(
      app, StackRun{.command = std::move(*version),
                    .timeout = 10min,
                    .action = "check Docker Compose; update Docker Desktop if Compose is missing"});
  if (!checked)
    return fail(checked.error());
  return *docker;
}

Result<void> create_owner(const framework::App& app, const StackPlace& place,
                          const Instance& instance, const Owner& owner) {
  Result<platform::Command> compose = instance_compose_command(app, place, instance, {});
  if (!compose)
    return fail(compose.error());
  Result<StackOutput> created =
      run_stack_command(app, StackRun{.command = bootstrap_command(std::move(*compose), owner),
                                      .timeout = 10min,
                                      .action = "create your organization"});
  if (!created)
    return fail(created.error());
  return {};
}

}  // namespace

Result<Owner> read_owner(const boost::json::value& value) {
  constexpr std::size_t kMembers = boost::mp11::mp_size<
      boost::describe::describe_members<Owner, boost::describe::mod_public>>::value;
  // The reader leaves optional members off the end of an array; this request never may.
  if (const boost::json::array* array = value.if_array(); array && array->size() != kMembers)
    return fail("invalid length " + std::to_string(array->size()) +
                ", expected struct Owner with " + std::to_string(kMembers) + " elements");
  return json::from_value<Owner>(value);
}

Result<void> check_owner(const Owner& owner) {
  if (!is_email_address(owner.email))
    return fail("Enter an email address to sign in with.");
  if (char_count(owner.password) < kMinPasswordLength) {
    return fail("Choose a password of at least " + std::to_string(kMinPasswordLength) +
                " characters.");
  }
  const std::size_t organization = char_count(trim_white_space(owner.organization));
  if (organization < 1 || organization > kMaxOrganizationLength)
    return fail("Name your organization - up to 100 characters.");
  if (std::ranges::find(kProviders, owner.provider) == kProviders.end())
    return fail(owner.provider + " is not a provider Tellune can start on.");
  if (owner.instance_name && !is_instance_name(*owner.instance_name))
    return fail("Name this instance using 1\u201380 characters.");
  return {};
}

std::string write_owner_json(const Owner& owner) {
  Owner written = owner;
  written.api_key.reset();
  return json::write(written);
}

platform::Command bootstrap_command(platform::Command compose, const Owner& owner) {
  compose.args.insert(compose.args.end(), {"exec", "-T"});
  const std::optional<std::string> key = bootstrap_key(owner);
  if (key)
    compose.args.insert(compose.args.end(), {"-e", "BOOTSTRAP_API_KEY"});
  compose.args.insert(compose.args.end(), {"-e", "MORVIK_BOOTSTRAP_OWNER", "app", "python", "-c",
                                           std::string(kBootstrapScript)});
  // Without a key of the person's, none that this process happens to carry goes along.
  compose.env["BOOTSTRAP_API_KEY"] = key;
  compose.env["MORVIK_BOOTSTRAP_OWNER"] = write_owner_json(owner);
  return compose;
}

Result<void> pull_stack_images(const framework::App& app, const StackPlace& place,
                               const Instance& instance) {
  return run_compose_step(app, place, instance,
                          {.args = {"--progress", "plain", "pull"},
                           .action = "download Tellune",
                           .timeout = 30min,
                           .progress = ProgressStep::kDownload});
}

Result<url::Url> set_up_local_stack(const framework::App& app, const Owner& owner) {
  if (Result<void> checked = check_owner(owner); !checked)
    return fail(checked.error());
  Result<LocalOperation> operation = try_local_operation(app);
  if (!operation)
    return fail(operation.error());
  Result<std::filesystem::path> docker = prepare_runtime(app);
  if (!docker)
    return fail(docker.error());
  Result<std::vector<Instance>> instances = read_instances(app);
  if (!instances)
    return fail(instances.error());
  Result<Instance> instance = choose_instance(app, *instances, owner);
  if (!instance)
    return fail(instance.error());
  const url::Url address = instance_loopback_url(*instance);
  if (std::optional<std::string> refused = app::managed_lock_notice(app, address))
    return fail(*refused);

  send_local_progress(app, Progress{.step = ProgressStep::kFiles, .instance_id = instance->id});
  Result<std::filesystem::path> folder = write_stack_folder(app, *instance);
  if (!folder)
    return fail(folder.error());
  const StackPlace place{.docker = *docker, .folder = *folder};
  if (Result<void> room = check_runtime_resources(app, place.docker, place.folder); !room)
    return fail(room.error());

  emit_local_progress(app, ProgressStep::kDownload);
  if (Result<void> pulled = pull_stack_images(app, place, *instance); !pulled)
    return fail(pulled.error());
  emit_local_progress(app, ProgressStep::kStart);
  if (Result<void> started = run_compose_step(
          app, place, *instance,
          {.args = {"up", "--detach"}, .action = "start Tellune", .timeout = 10min});
      !started)
    return fail(started.error());
  if (Result<void> ready = wait_instance_ready(app, *instance); !ready)
    return fail(ready.error());

  emit_local_progress(app, ProgressStep::kOwner);
  if (Result<void> created = create_owner(app, place, *instance, owner); !created)
    return fail(created.error());
  if (Result<void> saved = mark_installed(app, instance->id); !saved)
    return fail(saved.error());
  emit_local_progress(app, ProgressStep::kDone);
  return address;
}

}  // namespace tellune::local_stack
