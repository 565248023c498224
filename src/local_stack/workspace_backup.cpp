#include "src/local_stack/workspace_backup.hpp"

namespace tellune::local_stack {

Result<std::filesystem::path> back_up_workspace(const framework::App&, const StackPlace&,
                                                const Instance&, BackupLimits) {
  return fail("Backing up a local workspace is not available yet.");
}

}  // namespace tellune::local_stack
