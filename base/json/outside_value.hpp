#pragma once

// The one way to read a free-form JSON value that came from outside: a page, a server, another
// program's output. It applies the strict reader with the limits the device's frames use:
// nesting to TextReader::kMaxDepth and a key given twice refused.

#include <boost/json/value.hpp>
#include <string_view>

#include "base/result.hpp"

namespace tellune::json {

Result<boost::json::value> read_outside_value(std::string_view text);

}  // namespace tellune::json
