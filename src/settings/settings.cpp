#include "src/settings/settings.hpp"

#include "base/async/panic.hpp"
#include "base/uuid.hpp"

namespace tellune::settings {

std::string new_connection_revision() {
  // The system's random source does not fail in a running process; if it did, no revision
  // could be told from the last one, so this is a failure that must not happen.
  const Result<Uuid> revision = Uuid::new_v4();
  if (!revision)
    async::panic("no random connection revision: " + revision.error().message);
  return revision->to_string();
}

Result<Settings> read_settings(std::string_view text) {
  return json::read<Settings>(text);
}

std::string write_settings(const Settings& settings) {
  return json::write(settings, json::Layout::kPretty);
}

void write_settings(const Settings& settings, std::string& out) {
  json::write_into(out, settings, json::Layout::kPretty);
}

}  // namespace tellune::settings
