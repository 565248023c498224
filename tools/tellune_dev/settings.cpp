// tellune-dev settings roundtrip|load|set: the settings record and store from the outside.
//   roundtrip            settings text on standard input; the written server.json text on
//                        standard output
//   load                 the settings loaded from the configuration folder of the environment,
//                        as written, then "notice: ..." when the load gave one
//   set SETTER ARGS      runs one setter with its arguments as a JSON array; prints the
//                        settings as saved
// Failures print "error: <message>" on standard error and exit 1.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>

#include "base/json/codec.hpp"
#include "platform/dirs.hpp"
#include "src/settings/settings_store.hpp"
#include "tools/tellune_dev/command.hpp"

namespace tellune::dev {
namespace {

using settings::Settings;
using settings::SettingsStore;

int print_error(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

// Reads each JSON argument as the setter's parameter type and calls it.
template <class... P>
Result<Settings> call(SettingsStore& store, Result<Settings> (SettingsStore::*setter)(P...),
                      const boost::json::array& args) {
  if (args.size() != sizeof...(P))
    return fail("This setter takes " + std::to_string(sizeof...(P)) + " arguments.");
  return [&]<std::size_t... I>(std::index_sequence<I...>)->Result<Settings> {
    std::tuple<Result<std::decay_t<P>>...> values{json::from_value<std::decay_t<P>>(args[I])...};
    std::optional<std::string> error;
    ((error || std::get<I>(values) ? void()
                                   : void(error = "Argument " + std::to_string(I + 1) + ": " +
                                                  std::get<I>(values).error().message)),
     ...);
    if (error)
      return fail(*error);
    return (store.*setter)(std::move(*std::get<I>(values))...);
  }
  (std::index_sequence_for<P...>{});
}

template <auto Setter>
Result<Settings> run_setter(SettingsStore& store, const boost::json::array& args) {
  return call(store, Setter, args);
}

struct Setter {
  std::string_view name;
  Result<Settings> (*run)(SettingsStore&, const boost::json::array&);
};

constexpr Setter kSetters[] = {
    {"set_server_url", run_setter<&SettingsStore::set_server_url>},
    {"clear_local_access", run_setter<&SettingsStore::clear_local_access>},
    {"set_onboarding_language_setting",
     run_setter<&SettingsStore::set_onboarding_language_setting>},
    {"mark_onboarded", run_setter<&SettingsStore::mark_onboarded>},
    {"set_appearance_setting", run_setter<&SettingsStore::set_appearance_setting>},
    {"set_shortcut_binding", run_setter<&SettingsStore::set_shortcut_binding>},
    {"set_window_preferences_setting", run_setter<&SettingsStore::set_window_preferences_setting>},
    {"choose_blobby_cast", run_setter<&SettingsStore::choose_blobby_cast>},
    {"toggle_blobby", run_setter<&SettingsStore::toggle_blobby>},
    {"set_blobby_size", run_setter<&SettingsStore::set_blobby_size>},
    {"set_blobby_position", run_setter<&SettingsStore::set_blobby_position>},
    {"save_blobby_settings", run_setter<&SettingsStore::save_blobby_settings>},
    {"set_pinned_agents", run_setter<&SettingsStore::set_pinned_agents>},
    {"add_local_grant", run_setter<&SettingsStore::add_local_grant>},
    {"revoke_local_grant_setting", run_setter<&SettingsStore::revoke_local_grant_setting>},
    {"add_local_service", run_setter<&SettingsStore::add_local_service>},
    {"local_remove_service", run_setter<&SettingsStore::local_remove_service>},
    {"remember_coding_session", run_setter<&SettingsStore::remember_coding_session>},
    {"add_coding_consent", run_setter<&SettingsStore::add_coding_consent>},
};

int roundtrip() {
  const std::string text(std::istreambuf_iterator<char>(std::cin), {});
  const Result<Settings> read = settings::read_settings(text);
  if (!read)
    return print_error(read.error().message);
  std::fputs(settings::write_settings(*read).c_str(), stdout);
  return 0;
}

int load() {
  SettingsStore store(platform::config_dir);
  const settings::LoadedSettings loaded = store.load_settings();
  std::printf("%s\n", settings::write_settings(loaded.settings).c_str());
  if (loaded.notice)
    std::printf("notice: %s\n", loaded.notice->c_str());
  return 0;
}

int set(std::string_view name, std::string_view args_text) {
  const Setter* setter = nullptr;
  for (const Setter& row : kSetters) {
    if (row.name == name)
      setter = &row;
  }
  if (!setter)
    return print_error("There is no setter " + std::string(name) + ".");
  const Result<boost::json::value> args = json::read<boost::json::value>(args_text);
  if (!args)
    return print_error(args.error().message);
  if (!args->is_array())
    return print_error("The arguments are a JSON array.");
  SettingsStore store(platform::config_dir);
  const Result<Settings> saved = setter->run(store, args->get_array());
  if (!saved)
    return print_error(saved.error().message);
  std::printf("%s\n", settings::write_settings(*saved).c_str());
  return 0;
}

}  // namespace

int run_settings(Args args) {
  if (args.size() == 1 && args[0] == "roundtrip")
    return roundtrip();
  if (args.size() == 1 && args[0] == "load")
    return load();
  if (args.size() == 3 && args[0] == "set")
    return set(args[1], args[2]);
  std::fputs("usage: tellune-dev settings roundtrip|load|set SETTER ARGS_JSON_ARRAY\n", stderr);
  return 2;
}

}  // namespace tellune::dev
