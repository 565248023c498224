#pragma once

// The window preferences as the pages see and send them.

#include "base/json/codec.hpp"

namespace tellune::shell {

// All three members are required when read.
struct WindowView {
  bool keep_running = true;
  bool badge = true;
  bool launch_at_login = false;
};
BOOST_DESCRIBE_STRUCT(WindowView, (), (keep_running, badge, launch_at_login))
TELLUNE_JSON_RECORD(WindowView)

}  // namespace tellune::shell
