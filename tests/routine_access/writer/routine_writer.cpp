// Replaces the routine permission store again and again through the application's own writer and
// the keychain of the session, by turns with each list of grants it is given, and prints
// "written" after each replacement; it ends only when it is killed or a write fails.
//
//   routine_writer STORE_PATH KEYCHAIN_ACCOUNT GRANTS_FILE...

#include <cstdio>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "platform/credential_store.hpp"
#include "platform/file_io.hpp"
#include "src/local_work/routine_store.hpp"

int main(int argc, char** argv) {
  using namespace tellune;
  if (argc < 4) {
    std::fputs("usage: routine_writer STORE_PATH KEYCHAIN_ACCOUNT GRANTS_FILE...\n", stderr);
    return 2;
  }
  const local_work::RoutineStore store{argv[1], platform::system_credential_store(), argv[2]};
  std::vector<std::vector<local_work::RoutineGrant>> lists;
  for (int i = 3; i < argc; ++i) {
    const auto text = platform::read_file_if_present(argv[i]);
    Result<std::vector<local_work::RoutineGrant>> grants =
        text && *text ? json::read<std::vector<local_work::RoutineGrant>>(**text)
                      : Result<std::vector<local_work::RoutineGrant>>(fail("unreadable"));
    if (!grants) {
      std::fprintf(stderr, "%s: %s\n", argv[i], grants.error().message.c_str());
      return 2;
    }
    lists.push_back(std::move(*grants));
  }
  for (std::size_t turn = 0;; ++turn) {
    if (Result<void> written = local_work::write_routine_grants(store, lists[turn % lists.size()]);
        !written) {
      std::printf("failed: %s\n", written.error().message.c_str());
      return 1;
    }
    std::puts("written");
    std::fflush(stdout);
  }
}
