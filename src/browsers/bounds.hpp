#pragma once

// Where a native browser tab sits inside the console, in the console's logical (CSS) pixels.

#include "base/json/codec.hpp"

namespace tellune::browsers {

struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
BOOST_DESCRIBE_STRUCT(Bounds, (), (x, y, width, height))
TELLUNE_JSON_RECORD(Bounds)

}  // namespace tellune::browsers
