#pragma once

// The server's file operations and commands ("fs." …, "shell.run") on this computer. A call
// names its folder root, its mode and its work context. An interactive call then works under a
// whole-computer consent or in a folder the person granted; a routine works only in the folder
// its routine grant allows, and only in the mode its permission to write allows.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::local_work {

// Serves the file or command call `op`. A refusal goes out as "denied"; every other error
// keeps its kind.
boost::asio::awaitable<Result<boost::json::value>> serve_folder_call(framework::App app,
                                                                     std::string op,
                                                                     boost::json::object args);

}  // namespace tellune::local_work
