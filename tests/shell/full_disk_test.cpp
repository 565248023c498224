// Every store of the application on a disk that is full: a tmpfs of its own, filled to its last
// byte. A change that cannot be saved says which store it could not save, leaves nothing of
// itself behind, and the bytes stored before stay as they were.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/plugins/window_state.hpp"
#include "platform/credential_store.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/local_stack/stack_folder.hpp"
#include "src/local_work/routine_store.hpp"
#include "src/screen/computer_access.hpp"
#include "src/settings/settings_store.hpp"
#include "src/shell/crash_log.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Entered before any thread starts, so that every thread of the program has these mounts.
const std::optional<std::string> kNoPrivateMounts = testing::enter_private_mounts();

constexpr std::string_view kFull = "No space left on device";
constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Every file below `folder` but the disk's filler, with its bytes.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_regular_file() && name != testing::SmallDisk::kFiller)
      files[name] = read_file(entry.path());
  }
  return files;
}

// "saved", or the error text of a store's answer.
template <typename Answer>
std::string text_of(const Answer& answer) {
  return answer ? "saved" : answer.error().message;
}

struct StoreCase {
  std::string name;
  // What the folder holds before the change.
  std::map<std::string, std::string> stored;
  // The change, in the disk's folder; its error text, or "saved".
  std::function<std::string(const fs::path&)> change;
  // The text the person is given.
  std::function<std::string(const fs::path&)> expected;
};

TEST(FullDisk, EveryStoreNamesWhatWasNotSavedAndKeepsItsOldBytes) {
  if (kNoPrivateMounts)
    GTEST_SKIP() << *kNoPrivateMounts;
  const std::string full(kFull);
  const local_stack::Instance instance{.id = std::string(kUuid),
                                       .name = "Máy chủ",
                                       .frontend_port = 3001,
                                       .api_port = 8001,
                                       .installed = true};
  const local_work::RoutineGrant grant{
      .id = std::string(kUuid),
      .identity = {.origin = "https://morvik.test",
                   .user_id = std::string(kUuid),
                   .device_id = std::string(kUuid)},
      .organization_id = std::string(kUuid),
      .routine_id = std::nullopt,
      .name = "Nightly notes",
      .root = "/srv/work",
      .operations = {.read = true, .write = false, .execute = false}};
  const StoreCase cases[] = {
      {"settings",
       {{"server.json", settings::write_settings(settings::Settings{})}},
       [](const fs::path& folder) {
         return text_of(settings::SettingsStore(folder).mark_onboarded());
       },
       [&](const fs::path& folder) {
         return "Cannot write " + (folder / "server.json").string() + ": " + full;
       }},
      {"whole-computer access",
       {{"computer-access.json", "[]"}},
       [](const fs::path& folder) {
         return text_of(screen::save_computer_grants(folder / "computer-access.json",
                                                     {{.id = std::string(kUuid),
                                                       .root = "/home/ana",
                                                       .origin = "https://a.example",
                                                       .conversation_id = std::nullopt,
                                                       .agent_id = std::nullopt,
                                                       .agent_name = std::nullopt}}));
       },
       [&](const fs::path&) { return "Cannot save whole-computer access: " + full + "."; }},
      {"local instances",
       {{"local-instances.json", "[]"}},
       [&](const fs::path& folder) {
         return text_of(
             local_stack::save_instances(folder / "local-instances.json", {&instance, 1}));
       },
       [&](const fs::path&) { return "Cannot save local instances: " + full + "."; }},
      {"added local instances",
       {{"config/local-instances.json", "[]"}},
       [](const fs::path& folder) {
         return text_of(local_stack::change_instances(
             folder / "config", folder / "data", [](std::vector<local_stack::Instance>& list) {
               Result<local_stack::Instance> added = local_stack::allocate_instance(list, "B");
               if (!added)
                 return Result<void>(fail(added.error()));
               list.push_back(*added);
               return Result<void>();
             }));
       },
       [&](const fs::path&) { return "Cannot save local instances: " + full + "."; }},
      {"stack folder",
       {{"stack/docker-compose.yml", "services: {}\n"},
        {"stack/docker-compose.desktop.yml", "services: {old: {}}\n"},
        {"stack/.env", "MORVIK_VERSION=1\n"}},
       [&](const fs::path& folder) {
         return text_of(local_stack::write_stack_folder(folder / "stack", instance));
       },
       [&](const fs::path& folder) {
         return "Cannot write the stack folder " + (folder / "stack").string() + ": " + full + ".";
       }},
      {"routine permissions",
       {{"routine-access.json", "[]"}},
       [&](const fs::path& folder) {
         const local_work::RoutineStore store{folder / "routine-access.json",
                                              std::make_shared<platform::MemoryCredentialStore>(),
                                              "routine-permissions:test"};
         return text_of(local_work::write_routine_grants(store, {grant}));
       },
       [](const fs::path&) { return std::string("Cannot save routine permissions"); }},
      {"window state",
       {{".window-state.json", R"({"main":{"x":1}})"}},
       [](const fs::path& folder) {
         framework::WindowStates states(folder, {});
         states.remember("main", {.x = 40, .y = 50, .width = 1000, .height = 700});
         return text_of(states.save());
       },
       [&](const fs::path& folder) {
         return "Cannot write " + (folder / ".window-state.json").string() + ": " + full + ".";
       }},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const testing::SmallDisk disk(temp / "disk");
    const fs::path folder = temp / "disk";
    for (const auto& [name, bytes] : c.stored) {
      fs::create_directories((folder / name).parent_path());
      std::ofstream(folder / name, std::ios::binary) << bytes;
    }
    disk.fill();
    EXPECT_EQ(c.change(folder), c.expected(folder));
    EXPECT_EQ(files_below(folder), c.stored);

    // With room again the same change is saved.
    disk.make_room();
    EXPECT_EQ(c.change(folder), "saved");
  }
}

// An entry of the crash log that does not fit is not left cut short, with the next one glued
// to its part: the log keeps whole lines.
TEST(FullDisk, ACrashEntryThatDoesNotFitLeavesNoPartOfIt) {
  if (kNoPrivateMounts)
    GTEST_SKIP() << *kNoPrivateMounts;
  testing::TempDir temp;
  const testing::SmallDisk disk(temp / "disk");
  const fs::path folder = temp / "disk";
  // Ten bytes short of a whole page: the entry's first bytes fit, the rest do not.
  const std::string line = "[1] v0.2.0 panic at src/a.cpp:1\n";
  std::string old;
  while (old.size() + line.size() <= 4096 - 10)
    old += line;
  old += std::string(4096 - 10 - old.size() - 1, 'x') + "\n";
  std::ofstream(folder / "crash.log", std::ios::binary) << old;
  disk.fill();
  append_crash_entry(folder.c_str(), "0.2.0", "src/b.cpp:2");
  EXPECT_EQ(read_file(folder / "crash.log"), old);

  disk.make_room();
  append_crash_entry(folder.c_str(), "0.2.0", "src/c.cpp:3");
  const std::string log = read_file(folder / "crash.log");
  ASSERT_TRUE(log.starts_with(old));
  const std::string added = log.substr(old.size());
  EXPECT_TRUE(added.starts_with("[")) << added;
  EXPECT_TRUE(added.ends_with("] v0.2.0 panic at src/c.cpp:3\n")) << added;
}

}  // namespace
}  // namespace tellune::shell
