#include "src/local_work/local_work.hpp"

namespace tellune::local_work {

std::vector<std::string> access_mode_text() {
  return {"read_only", "full_access"};
}

}  // namespace tellune::local_work
