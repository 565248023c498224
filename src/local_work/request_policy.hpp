#pragma once

// The part of the order of checks for file calls that rewrites a call: a file call under the
// whole-computer grant works from the volume root with its path made absolute, so that its
// replies and errors name the file it reached.

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tellune::local_work {

struct WholeComputerCall {
  // The volume root of the target ("/").
  std::string folder;
  // The call's arguments with `path` replaced by the target's absolute form.
  boost::json::object args;
};

// The target is `path` when absolute, else `root` joined with `path`, with "." and ".."
// collapsed. Refusals ("denied"): "No path was named." and "{target} is outside the folder you
// allowed." (a target that is not absolute has no volume to work from).
Result<WholeComputerCall> whole_computer_call(std::string_view root, boost::json::object args);

}  // namespace tellune::local_work
