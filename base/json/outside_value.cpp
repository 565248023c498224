#include "base/json/outside_value.hpp"

#include "base/json/codec.hpp"

namespace tellune::json {

Result<boost::json::value> read_outside_value(std::string_view text) {
  return read<boost::json::value>(text, RepeatedKeys::kRefused);
}

}  // namespace tellune::json
