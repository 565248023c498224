#pragma once

// The file operations the server's agents ask for over the device link, once the request
// policy has named the folder to work in and the mode: "fs.read", "fs.stat", "fs.list",
// "fs.exists", "fs.realpath", "fs.write", "fs.mkdir" and "fs.remove". Each runs as one job on
// the blocking threads, entirely through the folder's confined handle: a path is resolved
// beneath it when it is used, never checked first and opened later.
//
// Replies: fs.read {"data": base64 of the whole file}; fs.stat an entry {"name","path",
// "is_dir","size"} (size null for a folder); fs.list {"entries": [entry…]} in the order the
// system lists them, links reported as links (not folders) and never followed; fs.exists
// {"exists": bool}; fs.realpath {"path"} (the text-resolved path when nothing is there);
// fs.write, fs.mkdir and fs.remove null. Errors name the path as the call wrote it.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/local_work/folder_grants.hpp"

namespace tellune::local_work {

// The most fs.read delivers: 10 MiB.
inline constexpr std::size_t kReadLimit = 10 * 1024 * 1024;

// Runs operation `op` in `folder` with `mode` on the application's blocking threads. A job
// that fails inside itself answers "io" with the runtime's description. A cancelled call
// stops waiting; the job, once started, runs to its end.
boost::asio::awaitable<Result<boost::json::value>> spawn_fs_task(framework::App app, std::string op,
                                                                 std::string folder,
                                                                 boost::json::object args,
                                                                 Mode mode);

// The job itself, blocking: reads `path`, opens `folder`, runs the operation and closes the
// folder again.
Result<boost::json::value> run_fs_task(std::string_view op, std::string_view folder,
                                       const boost::json::object& args, Mode mode);

}  // namespace tellune::local_work
