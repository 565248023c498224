// Installing the private coding runtime, and the runner of its steps' children.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "platform/async_process.hpp"
#include "platform/http.hpp"
#include "platform/scoped_dir.hpp"
#include "platform/unique_fd.hpp"
#include "src/agents/coding_runtime.hpp"
#include "src/app/app_services.hpp"
#include "src/app/blocking_job.hpp"
#include "src/local_stack/free_storage.hpp"
#include "tellune/build_config.hpp"

namespace tellune::agents {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = platform::http;

namespace {

constexpr std::uint64_t kMaxArchiveBytes = 268'435'456;
constexpr std::chrono::seconds kDownloadLimit{900};
constexpr std::chrono::seconds kConnectLimit{20};

constexpr std::string_view kPendingPrefix = "pending";
constexpr std::string_view kIncompletePrefix = "incomplete";
// Inside the work folder: where the archive is unpacked, so that nothing it holds but the
// Node.js folder ever stands among the installation's own files.
constexpr std::string_view kUnpackFolder = "unpack";
// Below this much room left on the file system, a step that failed while writing ran out of it.
constexpr std::uint64_t kNoRoomLeft = std::uint64_t{64} << 20;

std::string system_text(std::string_view what, const fs::path& path, std::error_code error) {
  return "Cannot " + std::string(what) + " " + path.string() + ": " + error.message() + ".";
}

Result<void> create_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error)
    return fail(system_text("create", folder, error));
  return {};
}

// A single new folder; one that exists already is a failure, so two builds never share one.
Result<void> create_new_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0)
    return fail(system_text("create", folder, std::error_code(errno, std::generic_category())));
  return {};
}

Result<void> remove_file(const fs::path& file) {
  std::error_code error;
  fs::remove(file, error);
  if (error)
    return fail(system_text("remove", file, error));
  return {};
}

// The installation's own files are always new: a name already taken, a link among them, fails
// the write instead of being written through.
Result<void> write_new_bytes(const fs::path& file, std::string_view bytes) {
  const auto failed = [&file] {
    return fail(system_text("write", file, std::error_code(errno, std::generic_category())));
  };
  platform::UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid())
    return failed();
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return failed();
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd.release()) != 0)
    return failed();
  return {};
}

// A sibling name that no other installation uses: "{prefix}-{uuid}".
Result<fs::path> fresh_sibling(const fs::path& base, std::string_view prefix) {
  Result<Uuid> uuid = Uuid::new_v4();
  if (!uuid)
    return fail(uuid.error());
  return base / (std::string(prefix) + "-" + uuid->to_string());
}

// Every installation holds this lock from its readiness test to its end, whichever process of
// this user runs it: an exclusive lock on the base folder itself, released when the descriptor
// closes, also when the installation is abandoned or its process ends.
Result<platform::UniqueFd> lock_base_folder(const fs::path& base) {
  const auto failed = [&base] {
    return fail(system_text("lock", base, std::error_code(errno, std::generic_category())));
  };
  platform::UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid())
    return failed();
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR)
      return failed();
  }
  return fd;
}

// Under the base folder's lock no other installation runs, so every work folder found is one
// that an earlier installation left: abandoned, ended with its process, or moved aside. A
// folder that cannot be removed now is tried again by the next installation.
void sweep_work_folders(const fs::path& base) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(base, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(std::string(kPendingPrefix) + "-") ||
        name.starts_with(std::string(kIncompletePrefix) + "-")) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
}

// Whether the file system of `path` has next to no room left, as after a write that failed
// for lack of it.
bool out_of_room(const fs::path& path) {
  Result<std::uint64_t> available = local_stack::available_storage(path);
  return available && *available < kNoRoomLeft;
}

constexpr std::string_view kNoRoomText = "there is no room left on this computer.";

// Whether every entry below `folder` of `scope` is a folder, a regular file, or a link that
// resolves beneath `scope`; nothing is followed on the way. Each folder at the top of the
// unpacked archive is kept or dropped whole, so there it becomes the scope of its own links.
Result<void> check_unpacked_entries(const platform::ScopedDir& scope, const std::string& folder,
                                    bool top) {
  const auto refused = [] {
    return fail(
        "Could not unpack coding tools: the archive holds something other than folders, files "
        "and links that stay inside it.");
  };
  const auto unreadable = [](std::error_code error) {
    return fail("Could not unpack coding tools: " + error.message() + ".");
  };
  platform::FsResult<std::vector<platform::DirEntry>> entries = scope.list(folder);
  if (!entries)
    return unreadable(entries.error());
  for (const platform::DirEntry& entry : *entries) {
    const std::string path = folder + "/" + entry.name;
    switch (entry.type) {
      case platform::FileType::kFile:
        break;
      case platform::FileType::kDirectory: {
        if (!top) {
          if (Result<void> checked = check_unpacked_entries(scope, path, false); !checked)
            return checked;
          break;
        }
        platform::FsResult<platform::ScopedDir> own =
            scope.open_dir(path, platform::Follow::kNoFinalLink);
        if (!own)
          return unreadable(own.error());
        if (Result<void> checked = check_unpacked_entries(*own, ".", false); !checked)
          return checked;
        break;
      }
      case platform::FileType::kSymlink:
        if (!scope.canonicalize(path))
          return refused();
        break;
      case platform::FileType::kOther:
        return refused();
    }
  }
  return {};
}

// Checks what the archive unpacked into `into`, moves its Node.js folder (a folder, not a link)
// into `work` and removes the rest.
Result<void> take_node_folder(const fs::path& into, const fs::path& work) {
  platform::FsResult<platform::ScopedDir> unpacked = platform::ScopedDir::open_folder(into);
  if (!unpacked)
    return fail(system_text("open", into, unpacked.error()));
  if (Result<void> checked = check_unpacked_entries(*unpacked, ".", true); !checked)
    return checked;
  const std::string node = node_folder_name();
  platform::FsResult<platform::FileInfo> info =
      unpacked->stat(node, platform::Follow::kNoFinalLink);
  if (!info || info->type != platform::FileType::kDirectory)
    return fail("Could not unpack coding tools: the archive holds no " + node + " folder.");
  std::error_code error;
  fs::rename(into / node, work / node, error);
  if (error)
    return fail(system_text("move", into / node, error));
  fs::remove_all(into, error);
  if (error)
    return fail(system_text("remove", into, error));
  return {};
}

// Runs a blocking file step on the pool. Named outside the co_await (see base/async/runtime.hpp).
template <typename F>
asio::awaitable<Result<void>> on_pool(async::Runtime& runtime, F step) {
  co_return co_await app::run_blocking_job(runtime, std::move(step));
}

// One build of a runtime in a work folder of its own.
class RuntimeBuild {
 public:
  RuntimeBuild(async::Runtime& runtime, const RuntimeSource& source, fs::path work)
      : runtime_(runtime), source_(source), work_(std::move(work)) {}

  asio::awaitable<Result<void>> run() {
    if (Result<void> done = co_await download(); !done)
      co_return done;
    if (Result<void> done = co_await unpack(); !done)
      co_return done;
    if (Result<void> done = co_await install_packages(); !done)
      co_return done;
    for (AgentId agent : {AgentId::kClaudeCode, AgentId::kCodex}) {
      if (Result<void> done = co_await verify(agent); !done)
        co_return done;
    }
    auto mark = [work = work_] {
      return write_new_bytes(work / "ready", coding_runtime_fingerprint());
    };
    co_return co_await on_pool(runtime_, std::move(mark));
  }

 private:
  fs::path archive() const { return work_ / node_archive_name(); }

  // The archive is counted, hashed and written piece by piece as it arrives, so an oversized
  // or endless answer is cut off at the cap without being held in memory.
  asio::awaitable<Result<void>> download() {
    http::Request request;
    request.url = source_.archive_url;
    request.total_timeout = kDownloadLimit;
    request.connect_timeout = kConnectLimit;
    request.proxy = http::ProxyPolicy::kNone;
    request.max_body = kMaxArchiveBytes;
    request.to_file = http::FileTarget{.path = archive(), .on_progress = {}};
    http::HttpResult<http::Response> answer = co_await http::fetch(runtime_, std::move(request));
    if (!answer) {
      switch (answer.error().stage) {
        case http::Stage::kSend:
          co_return fail("Cannot download coding tools: " + answer.error().message);
        case http::Stage::kBody:
          co_return fail(
              "Cannot download coding tools: the connection ended before the whole archive "
              "arrived.");
        case http::Stage::kTooLarge:
          co_return fail("The coding runtime download exceeded its size limit.");
        case http::Stage::kTarget:
          co_return co_await unless_out_of_room("Cannot download coding tools",
                                                fail(answer.error().message));
        default:
          co_return fail(answer.error().message);
      }
    }
    if (answer->status >= 400 && answer->status <= 599)
      co_return fail("Cannot download coding tools: the server answered with status " +
                     std::to_string(answer->status) + ".");
    // Any other answer, a redirect's included, is the archive: its digest decides.
    if (answer->sha256 != source_.archive_sha256)
      co_return fail("The coding runtime failed its integrity check. Try downloading again.");
    co_return Result<void>{};
  }

  // `failed`, or the text of `what` that says the computer ran out of room when it has.
  asio::awaitable<Result<void>> unless_out_of_room(std::string_view what, Result<void> failed) {
    auto room = [work = work_]() -> Result<bool> { return out_of_room(work); };
    // A check that fails itself leaves the step's own failure to tell.
    const Result<bool> full = co_await app::run_blocking_job(runtime_, std::move(room));
    if (full && *full)
      co_return fail(std::string(what) + ": " + std::string(kNoRoomText));
    co_return failed;
  }

  // Into an empty folder of its own, without the owners and modes the archive names, so that a
  // link, a device or a set-uid file in it reaches nothing; only the Node.js folder is then
  // moved beside the installation's own files.
  asio::awaitable<Result<void>> unpack() {
    const fs::path into = work_ / kUnpackFolder;
    auto make_into = [into] { return create_new_folder(into); };
    if (Result<void> made = co_await on_pool(runtime_, std::move(make_into)); !made)
      co_return made;
    platform::Command tar{
        .program = "tar",
        .args = {"-xf", archive().native(), "-C", into.native(), "--no-same-owner",
                 "--no-same-permissions"},
    };
    if (Result<void> done = co_await run_runtime_step(std::move(tar), "unpack coding tools"); !done)
      co_return co_await unless_out_of_room("Could not unpack coding tools", std::move(done));
    auto write_packages = [work = work_, into, archive = archive(),
                           registry = source_.registry]() -> Result<void> {
      if (Result<void> placed = take_node_folder(into, work); !placed)
        return placed;
      if (Result<void> done = remove_file(archive); !done)
        return done;
      if (Result<void> done = write_new_bytes(work / "package.json", embedded_package_json());
          !done)
        return done;
      if (Result<void> done = write_new_bytes(work / "package-lock.json", embedded_package_lock());
          !done)
        return done;
      return write_new_bytes(work / "npmrc", npmrc_text(registry));
    };
    co_return co_await on_pool(runtime_, std::move(write_packages));
  }

  asio::awaitable<Result<void>> install_packages() {
    const CodingRuntime building = coding_runtime_at(work_);
    Result<platform::Command> npm = runtime_node_command(building);
    if (!npm)
      co_return fail(npm.error());
    npm->args = {runtime_npm_script(building).native(),
                 "ci",
                 "--ignore-scripts",
                 "--include=optional",
                 "--no-audit",
                 "--no-fund"};
    npm->env["NPM_CONFIG_USERCONFIG"] = (work_ / "npmrc").native();
    npm->env["NPM_CONFIG_CACHE"] = (work_ / "npm-cache").native();
    npm->env["NPM_CONFIG_REGISTRY"] = source_.registry;
    Result<void> done = co_await run_runtime_step(std::move(*npm), "install coding tools");
    if (!done)
      co_return co_await unless_out_of_room("Could not install coding tools", std::move(done));
    co_return done;
  }

  // Each tool starts once; only the outcome counts, not the version it prints.
  asio::awaitable<Result<void>> verify(AgentId agent) {
    const CodingRuntime building = coding_runtime_at(work_);
    std::error_code error;
    if (!fs::is_regular_file(adapter_entry_script(building, agent), error))
      co_return fail("A coding adapter was missing after installation.");
    Result<AgentCommand> tool = runtime_agent_command(building, agent);
    if (!tool)
      co_return fail(tool.error());
    platform::Command command{
        .program = tool->program.native(),
        .args = std::move(tool->args),
        .working_dir = work_,
    };
    command.args.push_back("--version");
    co_return co_await run_runtime_step(std::move(command), "verify coding tools");
  }

  async::Runtime& runtime_;
  const RuntimeSource& source_;
  fs::path work_;
};

// What of a failed step's error output the log keeps: enough for the tool's own last lines.
constexpr std::size_t kStepLogTail = 2048;

std::string exit_text(const platform::ExitStatus& status) {
  if (status.code)
    return "it exited with code " + std::to_string(*status.code);
  return "it was ended by signal " + std::to_string(status.signal);
}

// One line on standard error: the step, how it ended, and the last whole lines the tool wrote
// there, each line break shown as " | ".
void log_step_failure(std::string_view step, std::string_view how,
                      const platform::StreamOutput& err) {
  std::string_view err_tail = err.bytes;
  if (err.total > err_tail.size()) {
    // The tail was cut at the cap: its first line is only the end of one.
    const std::size_t first_break = err_tail.find('\n');
    err_tail.remove_prefix(first_break == std::string_view::npos ? 0 : first_break + 1);
  }
  std::string lines;
  for (char c : trim_white_space(err_tail)) {
    if (c == '\n')
      lines += " | ";
    else if (c != '\r')
      lines += c;
  }
  std::fprintf(stderr, "Could not %.*s: %.*s; its last error output: %s\n",
               static_cast<int>(step.size()), step.data(), static_cast<int>(how.size()), how.data(),
               lines.empty() ? "(none)" : lines.c_str());
}

}  // namespace

asio::awaitable<Result<void>> run_runtime_step(platform::Command command, std::string step,
                                               std::chrono::steady_clock::duration limit) {
  command.in = platform::Stdio::null();
  command.out = platform::Stdio::null();
  command.err = platform::Stdio::pipe();
  Result<platform::Child> started = platform::start_child(std::move(command));
  if (!started)
    co_return fail("Cannot " + step + ": " + started.error().message);
  platform::AsyncChild child(co_await asio::this_coro::executor, std::move(*started));
  // The error output is drained so the child never blocks on a full pipe; only its end is kept,
  // for the log.
  const platform::OutputCap err_tail{.bytes = kStepLogTail,
                                     .keep = platform::OutputCap::Keep::kTail};
  Result<platform::RunOutcome> outcome =
      co_await child.run_to_end(platform::OutputCap{}, err_tail, limit);
  if (!outcome)
    co_return fail("Cannot " + step + ": " + outcome.error().message);
  if (!outcome->status) {
    log_step_failure(step, "it ran past its time limit", outcome->err);
    co_return fail("Timed out while trying to " + step + ". Try again.");
  }
  if (outcome->err.error)
    co_return fail("Cannot read " + step + " diagnostics: " + outcome->err.error->message() + ".");
  if (outcome->status->success())
    co_return Result<void>{};
  log_step_failure(step, exit_text(*outcome->status), outcome->err);
  co_return fail("Could not " + step + ". Check your connection and try again.");
}

RuntimeSource build_runtime_source() {
  std::string site = build::kNodeDistUrl;
  std::string digest = build::kNodeArchiveSha256;
  // Without a digest nothing would ever pass the integrity check.
  if (digest.empty())
    digest = published_node_archive_sha256(node_archive_name()).value_or("");
#ifdef TELLUNE_TEST_HOOKS
  if (const char* test_site = std::getenv("TELLUNE_TEST_NODE_DIST_URL"))
    site = test_site;
  if (const char* test_digest = std::getenv("TELLUNE_TEST_NODE_ARCHIVE_SHA256"))
    digest = test_digest;
#endif
  return RuntimeSource{
      .archive_url = site + "/dist/v" + std::string(kNodeVersion) + "/" + node_archive_name(),
      .archive_sha256 = std::move(digest),
      .registry = build::kNpmRegistry,
      .required_free_storage = local_stack::kRequiredFreeStorage,
  };
}

CodingRuntimeInstaller::CodingRuntimeInstaller(RuntimeSource source) : source_(std::move(source)) {}

asio::awaitable<Result<CodingRuntime>> CodingRuntimeInstaller::install(async::Runtime& runtime,
                                                                       fs::path base) {
  // Held until the installation ends, whatever the outcome; a caller that waited here for an
  // installation that succeeded finds the runtime ready below.
  async::AsyncMutex::Guard guard = co_await lock_.lock();
  const fs::path final_folder = base / coding_runtime_fingerprint();
  const CodingRuntime ready = coding_runtime_at(final_folder);
  if (coding_runtime_ready(ready))
    co_return ready;

  auto make_base = [base] { return create_folders(base); };
  if (Result<void> made = co_await on_pool(runtime, std::move(make_base)); !made)
    co_return fail(made.error());
  // Another process may be installing into the same folder; its installation ends first.
  auto lock_base = [base] { return lock_base_folder(base); };
  Result<platform::UniqueFd> held = co_await app::run_blocking_job(runtime, std::move(lock_base));
  if (!held)
    co_return fail(held.error());
  if (coding_runtime_ready(ready))
    co_return ready;

  auto prepare = [base, final_folder, required = source_.required_free_storage]() -> Result<void> {
    sweep_work_folders(base);
    std::error_code error;
    // Anything under the fingerprint's name, a dangling link included, would stand in the way
    // of the final rename.
    if (fs::exists(fs::symlink_status(final_folder, error))) {
      Result<fs::path> aside = fresh_sibling(base, kIncompletePrefix);
      if (!aside)
        return fail(aside.error());
      fs::rename(final_folder, *aside, error);
      if (error)
        return fail("Cannot repair coding tools: " + error.message() + ".");
    }
    return local_stack::check_free_storage(base, required);
  };
  if (Result<void> prepared = co_await on_pool(runtime, std::move(prepare)); !prepared)
    co_return fail(prepared.error());

  Result<fs::path> work = fresh_sibling(base, kPendingPrefix);
  if (!work)
    co_return fail(work.error());
  auto make_work = [folder = *work] { return create_new_folder(folder); };
  if (Result<void> made = co_await on_pool(runtime, std::move(make_work)); !made)
    co_return fail(made.error());

  RuntimeBuild build(runtime, source_, *work);
  if (Result<void> built = co_await build.run(); !built) {
    auto discard = [folder = *work]() -> Result<void> {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      return {};
    };
    // What a failed removal leaves, the next installation's sweep of work folders takes.
    (void)co_await on_pool(runtime, std::move(discard));
    co_return fail(built.error());
  }
  // Where the lock does not reach (an installation by an earlier build, a network file system
  // that keeps locks to each computer), the same runtime may have been placed meanwhile: it is
  // as good as this one, which then goes.
  auto place = [from = *work, to = final_folder]() -> Result<void> {
    std::error_code error;
    fs::rename(from, to, error);
    if (!error)
      return {};
    if (!coding_runtime_ready(coding_runtime_at(to)))
      return fail("Cannot finish preparing coding tools: " + error.message() + ".");
    std::error_code ignored;
    fs::remove_all(from, ignored);
    return {};
  };
  if (Result<void> placed = co_await on_pool(runtime, std::move(place)); !placed)
    co_return fail(placed.error());
  co_return coding_runtime_at(final_folder);
}

namespace {

// Every caller of the application queues on its one installer.
std::shared_ptr<CodingRuntimeInstaller> installer_of(const framework::App& app) {
  auto install = app.state<CodingRuntimeInstall>().lock_ignoring_poison();
  if (!install->installer)
    install->installer = std::make_shared<CodingRuntimeInstaller>(build_runtime_source());
  return install->installer;
}

}  // namespace

asio::awaitable<Result<CodingRuntime>> ensure_coding_runtime(framework::App app) {
  Result<fs::path> data = app.data_dir();
  if (!data)
    co_return fail(data.error());
  const std::shared_ptr<CodingRuntimeInstaller> installer = installer_of(app);
  co_return co_await installer->install(app::runtime_of(app), *data / kCodingRuntimeFolder);
}

}  // namespace tellune::agents
