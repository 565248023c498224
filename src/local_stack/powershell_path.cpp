#include "src/local_stack/powershell_path.hpp"

#include "base/text.hpp"
#include "src/local_stack/powershell_literal.hpp"

namespace tellune::shell {

std::string powershell_path_literal(const std::filesystem::path& path) {
  return "'" + local_stack::quote_powershell_literal(decode_utf8_lossy(path.native())) + "'";
}

}  // namespace tellune::shell
