#include "src/local_work/file_operations.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/string.hpp>
#include <cerrno>
#include <exception>
#include <filesystem>

#include "base/async/runtime.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"
#include "platform/file_io.hpp"
#include "src/app/app_services.hpp"
#include "src/app/blocking_job.hpp"
#include "src/local_work/granted_paths.hpp"
#include "src/local_work/local_work.hpp"
#include "src/local_work/path_rules.hpp"

namespace tellune::local_work {
namespace {

namespace json = boost::json;
using platform::FileType;
using platform::Follow;

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// One operation as it runs: the open folder, the path as the call wrote it and as resolved.
struct FsCall {
  const platform::ScopedDir& dir;
  std::string_view folder;
  std::string_view op;
  Mode mode;
  const json::object& args;
  std::string path;
  std::string rel;
  // The folder joined with `rel`; the folder itself for ".".
  std::string full;

  std::unexpected<Error> failed(const FsFailure& failure) const {
    return fail(io_error_to_tool_error(failure, path));
  }
};

std::string joined(std::string_view folder, std::string_view rel) {
  return (std::filesystem::path(folder) / rel).string();
}

// A file's name may hold bytes that are no UTF-8; a reply is text, so they go as U+FFFD.
json::object entry(const std::string& path, FileType type, std::uint64_t size) {
  const bool is_dir = type == FileType::kDirectory;
  json::object entry;
  entry.emplace("name", decode_utf8_lossy(last_name(path, kHostPathStyle)));
  entry.emplace("path", decode_utf8_lossy(path));
  entry.emplace("is_dir", is_dir);
  entry.emplace("size", is_dir ? json::value(nullptr) : json::value(size));
  return entry;
}

Result<void> require_writable(Mode mode) {
  if (mode == Mode::kReadOnly)
    return fail(ErrorKind::kReadOnly, "This folder is read only for agents.");
  return {};
}

// At most `most` bytes from the start of `fd`.
FsOutcome<std::string> read_at_most(int fd, std::size_t most) {
  auto bytes = platform::read_at_most(fd, most);
  if (!bytes)
    return fs_failure(bytes.error());
  return std::move(*bytes);
}

FsOutcome<void> write_all(int fd, std::string_view bytes) {
  if (!platform::write_all(fd, bytes))
    return fs_failure(last_error());
  return {};
}

Result<json::value> fs_read(const FsCall& call) {
  auto info = call.dir.stat(call.rel, Follow::kFinalLink);
  if (!info)
    return call.failed(info.error());
  if (info->type == FileType::kDirectory)
    return fail(ErrorKind::kIsDir, call.path + " is a folder");
  auto file = open_regular_file(call.dir, call.rel, false);
  if (!file)
    return call.failed(file.error());
  auto bytes = read_at_most(file->get(), kReadLimit + 1);
  if (!bytes)
    return call.failed(bytes.error());
  if (bytes->size() > kReadLimit)
    return fail(ErrorKind::kTooLarge, "This file exceeds the 10 MiB local read limit.");
  // Encoded straight into the reply's own string, and the bytes let go before the reply
  // travels on, so that no more than two forms of a large file are held at once.
  json::string data;
  data.resize(base64_encoded_size(bytes->size(), kBase64Standard));
  base64_encode_to(*bytes, kBase64Standard, {data.data(), data.size()});
  std::string().swap(*bytes);
  json::object reply;
  reply.emplace("data", std::move(data));
  return reply;
}

Result<json::value> fs_stat(const FsCall& call) {
  auto info = call.dir.stat(call.rel, Follow::kFinalLink);
  if (!info)
    return call.failed(info.error());
  return entry(call.full, info->type, info->size);
}

Result<json::value> fs_list(const FsCall& call) {
  auto listed = call.dir.list(call.rel);
  if (!listed)
    return call.failed(listed.error());
  json::array entries;
  entries.reserve(listed->size());
  for (const platform::DirEntry& found : *listed)
    entries.push_back(entry(joined(call.full, found.name), found.type, found.size));
  json::object reply;
  reply.emplace("entries", std::move(entries));
  return reply;
}

Result<json::value> fs_exists(const FsCall& call) {
  auto info = call.dir.stat(call.rel, Follow::kFinalLink);
  if (!info && !is_not_found(info.error()))
    return call.failed(info.error());
  return json::object{{"exists", info.has_value()}};
}

Result<json::value> fs_realpath(const FsCall& call) {
  auto canonical = call.dir.canonicalize(call.rel);
  if (!canonical) {
    if (is_not_found(canonical.error()))
      return json::object{{"path", call.full}};
    return call.failed(canonical.error());
  }
  const std::string rel = canonical->string();
  return json::object{{"path", is_root_itself(rel) ? std::string(call.folder)
                                                   : decode_utf8_lossy(joined(call.folder, rel))}};
}

Result<json::value> fs_write(const FsCall& call) {
  if (Result<void> writable = require_writable(call.mode); !writable)
    return fail(writable.error());
  Result<std::string> data = required_string_arg(call.args, "data");
  if (!data)
    return fail(data.error());
  Result<std::string> bytes = base64_decode(*data, kBase64Standard);
  if (!bytes)
    return fail(ErrorKind::kIo, "The file arrived damaged.");
  const std::filesystem::path parent = std::filesystem::path(call.rel).parent_path();
  if (!parent.empty()) {
    if (auto made = call.dir.create_dirs(parent); !made)
      return call.failed(made.error());
  }
  auto file = open_regular_file(call.dir, call.rel, true);
  if (!file)
    return call.failed(file.error());
  // Written in place, so that links inside the folder, hard links and the file's owner and
  // permissions stay as they are.
  if (::ftruncate(file->get(), 0) != 0)
    return call.failed(last_error());
  if (auto written = write_all(file->get(), *bytes); !written)
    return call.failed(written.error());
  return nullptr;
}

Result<json::value> fs_mkdir(const FsCall& call) {
  if (Result<void> writable = require_writable(call.mode); !writable)
    return fail(writable.error());
  if (auto made = call.dir.create_dirs(call.rel); !made)
    return call.failed(made.error());
  return nullptr;
}

Result<json::value> fs_remove(const FsCall& call) {
  if (Result<void> writable = require_writable(call.mode); !writable)
    return fail(writable.error());
  if (is_root_itself(call.rel))
    return fail(ErrorKind::kDenied, "The folder itself cannot be removed.");
  auto info = call.dir.stat(call.rel, Follow::kNoFinalLink);
  if (!info)
    return call.failed(info.error());
  auto removed = info->type == FileType::kDirectory ? call.dir.remove_tree(call.rel)
                                                    : call.dir.remove_file(call.rel);
  if (!removed)
    return call.failed(removed.error());
  return nullptr;
}

struct Operation {
  std::string_view name;
  Result<json::value> (*run)(const FsCall&);
};

constexpr std::array kOperations{
    Operation{"fs.read", fs_read},         Operation{"fs.stat", fs_stat},
    Operation{"fs.list", fs_list},         Operation{"fs.exists", fs_exists},
    Operation{"fs.realpath", fs_realpath}, Operation{"fs.write", fs_write},
    Operation{"fs.mkdir", fs_mkdir},       Operation{"fs.remove", fs_remove},
};

// Inside the job, once the folder is open.
Result<json::value> run_fs_operation(const platform::ScopedDir& dir, std::string_view folder,
                                     std::string_view op, Mode mode, const json::object& args) {
  Result<std::string> path = required_string_arg(args, "path");
  if (!path)
    return fail(path.error());
  FsOutcome<std::string> rel = resolve_in_root(folder, *path);
  if (!rel)
    return fail(io_error_to_tool_error(rel.error(), *path));
  std::string full = is_root_itself(*rel) ? std::string(folder) : joined(folder, *rel);
  const FsCall call{
      dir, folder, op, mode, args, std::move(*path), std::move(*rel), std::move(full)};
  const auto* operation = std::ranges::find(kOperations, op, &Operation::name);
  if (operation == kOperations.end())
    return fail(ErrorKind::kDenied,
                "This app does not do " + std::string(op) + " yet. Update Tellune.");
  return operation->run(call);
}

}  // namespace

Result<json::value> run_fs_task(std::string_view op, std::string_view folder,
                                const json::object& args, Mode mode) {
  Result<std::string> path = required_string_arg(args, "path");
  if (!path)
    return fail(path.error());
  FsOutcome<platform::ScopedDir> dir = open_granted_root(folder);
  if (!dir)
    return fail(io_error_to_tool_error(dir.error(), *path));
  return run_fs_operation(*dir, folder, op, mode, args);
}

boost::asio::awaitable<Result<json::value>> spawn_fs_task(framework::App app, std::string op,
                                                          std::string folder, json::object args,
                                                          Mode mode) {
  // Named first: g++ 12 frees a temporary of a co_await expression twice.
  auto job = [op = std::move(op), folder = std::move(folder), args = std::move(args), mode] {
    return run_fs_task(op, folder, args, mode);
  };
  co_return co_await app::run_blocking_job(std::move(app), std::move(job));
}

}  // namespace tellune::local_work
