#include "src/local_stack/runtime_installer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/url/url.hpp"
#include "platform/async_process.hpp"
#include "platform/unique_fd.hpp"
#include "src/app/blocking_job.hpp"
#include "tellune/build_config.hpp"

namespace tellune::local_stack {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = platform::http;

namespace {

constexpr std::string_view kEvent = "docker:download";
constexpr std::string_view kConsole = "main";
constexpr int kRestartRequiredCode = 3010;
// The first address and at most four redirects.
constexpr int kMaxAddresses = 4;

std::string system_text(std::string_view what, const fs::path& path, std::error_code error) {
  return "Cannot " + std::string(what) + " " + path.string() + ": " + error.message() + ".";
}

void remove_quietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

// Makes `installers` and answers whether the kept installer there already has the digest.
Result<bool> kept_installer_matches(const fs::path& folder, const fs::path& kept,
                                    const std::string& digest) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error)
    return fail(system_text("create", folder, error));
  const bool exists = fs::exists(kept, error);
  if (error)
    return fail(system_text("inspect", kept, error));
  if (!exists)
    return false;
  Result<std::string> kept_digest = sha256_file(kept);
  if (!kept_digest)
    return fail(kept_digest.error());
  return *kept_digest == digest;
}

// Sends a progress event once more than an interval has passed since the last one.
class ProgressEvents {
 public:
  ProgressEvents(framework::App app, std::chrono::milliseconds interval)
      : app_(std::move(app)), interval_(interval), last_(std::chrono::steady_clock::now()) {}

  Result<void> operator()(std::uint64_t received, std::optional<std::uint64_t> total) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ <= interval_)
      return {};
    last_ = now;
    app_.emit_to(kConsole, kEvent,
                 boost::json::object{{"received", received},
                                     {"total", total ? boost::json::value(*total) : nullptr}});
    return {};
  }

 private:
  framework::App app_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_;
};

std::string download_failure(const http::Failure& failure) {
  switch (failure.stage) {
    case http::Stage::kSend:
    case http::Stage::kRedirect:
      return full_sentence("Cannot download the local runtime: " + failure.message);
    case http::Stage::kTooLarge:
      return "The runtime installer exceeded its download limit.";
    default:
      return full_sentence(failure.message);
  }
}

// Streams the installer into its partial file and, once the body is whole and proven by its
// digest, renames it over the kept installer. Any failure before the rename removes the
// partial file.
asio::awaitable<Result<void>> download_installer(const framework::App& app,
                                                 const RuntimeInstaller& installer,
                                                 const fs::path& kept,
                                                 const RuntimePreparationLimits& limits) {
  const fs::path part = partial_download_path(kept);
  http::Request request;
  request.url = installer.url;
  request.connect_timeout = limits.connect_timeout;
  request.total_timeout = limits.download_timeout;
  request.redirects = installer_redirect_policy(installer.url);
  request.max_body = limits.max_download;
  request.to_file = http::FileTarget{
      .path = part,
      .on_progress = ProgressEvents(app, limits.progress_interval),
  };
#ifdef TELLUNE_TEST_HOOKS
  request.test_root_ca_pem = limits.test_root_ca_pem;
#endif
  async::Runtime& runtime = app::runtime_of(app);
  http::HttpResult<http::Response> answer = co_await http::fetch(runtime, std::move(request));

  std::optional<std::string> failure;
  if (!answer)
    failure = download_failure(answer.error());
  else if (answer->status >= 400 && answer->status <= 599)
    failure = "Cannot download the local runtime: the server answered with status " +
              std::to_string(answer->status) + ".";
  else if (answer->body_size == 0 ||
           (answer->content_length && *answer->content_length != answer->body_size))
    failure = "The runtime download was incomplete.";
  else if (answer->sha256 != installer.sha256)
    failure = "The runtime installer failed its integrity check. Retry to download it again.";
  auto settle = [part, kept, failure]() -> Result<void> {
    if (failure) {
      remove_quietly(part);
      return fail(*failure);
    }
    std::error_code error;
    fs::rename(part, kept, error);
    if (error)
      return fail(system_text("rename", part, error));
    return {};
  };
  co_return co_await app::run_blocking_job(app, std::move(settle));
}

asio::awaitable<Result<InstallOutcome>> run_installer(const framework::App& app,
                                                      const fs::path& kept,
                                                      std::chrono::milliseconds limit) {
  Result<platform::Child> started = platform::start_child(package_install_command(kept));
  if (!started)
    co_return fail(started.error());
  platform::AsyncChild child(app::runtime_of(app).executor(), std::move(*started));
  Result<platform::RunOutcome> outcome =
      co_await child.run_to_end(platform::OutputCap{}, platform::OutputCap{}, limit);
  if (!outcome)
    co_return fail(outcome.error());
  if (!outcome->status)
    co_return fail("Runtime installation took too long. Retry setup.");
  // A signal has no exit code: the installer did not finish.
  co_return installer_exit_outcome(outcome->status->code.value_or(-1));
}

}  // namespace

RuntimeInstaller docker_desktop_installer() {
  RuntimeInstaller installer{
      .url = build::kRuntimeInstallerUrl,
      .file_name = build::kRuntimeInstallerFile,
      .sha256 = build::kRuntimeInstallerSha256,
  };
#ifdef TELLUNE_TEST_HOOKS
  if (const char* url = std::getenv("TELLUNE_TEST_RUNTIME_INSTALLER_URL"))
    installer.url = url;
  if (const char* digest = std::getenv("TELLUNE_TEST_RUNTIME_INSTALLER_SHA256"))
    installer.sha256 = digest;
#endif
  return installer;
}

RuntimePreparationLimits preparation_limits(const framework::App& app) {
  framework::Managed<RuntimePreparationLimits>* limits = app.try_state<RuntimePreparationLimits>();
  return limits ? *limits->lock_ignoring_poison() : RuntimePreparationLimits{};
}

Result<std::string> sha256_file(const fs::path& path) {
  const auto failed = [&path](std::string_view what) {
    return fail(system_text(what, path, std::error_code(errno, std::generic_category())));
  };
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return failed("open");
  Sha256 hasher;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return failed("read");
    if (got == 0)
      break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return to_hex(hasher.finish());
}

fs::path partial_download_path(const fs::path& kept) {
  fs::path part = kept;
  part.replace_extension("part");
  return part;
}

http::RedirectPolicy installer_redirect_policy(std::string_view installer_url) {
  Result<url::Url> parsed = url::Url::parse(installer_url);
  std::string host = parsed ? parsed->hostname() : std::string();
  return [host = std::move(host)](std::string_view next, int requested) -> Result<void> {
    Result<url::Url> target = url::Url::parse(next);
    if (requested > kMaxAddresses || !target || target->scheme() != "https" || host.empty() ||
        target->hostname() != host)
      return fail("The runtime installer redirected outside its official host");
    return {};
  };
}

asio::awaitable<Result<InstallOutcome>> ensure_wsl(framework::App) {
  co_return InstallOutcome{};
}

platform::Command package_install_command(const fs::path& package) {
  return platform::Command{
      .program = "pkexec",
      .args = {"apt-get", "install", "-y", package.string()},
      .in = platform::Stdio::null(),
      .out = platform::Stdio::null(),
      .err = platform::Stdio::null(),
  };
}

Result<InstallOutcome> installer_exit_outcome(int code) {
  if (code == 0)
    return InstallOutcome{};
  if (code == kRestartRequiredCode)
    return InstallOutcome{.restart_required = true};
  return fail(
      "The runtime installer could not finish. Complete any system prompts, then retry. Windows "
      "virtualization or WSL may need to be enabled by your administrator.");
}

asio::awaitable<Result<InstallOutcome>> install_container_runtime(framework::App app,
                                                                  RuntimeInstaller installer) {
  Result<InstallOutcome> usable = co_await ensure_wsl(app);
  if (!usable || usable->restart_required)
    co_return usable;
  Result<fs::path> data = app.data_dir();
  if (!data)
    co_return fail(data.error());
  const RuntimePreparationLimits limits = preparation_limits(app);
  const fs::path folder = *data / "installers";
  const fs::path kept = folder / installer.file_name;

  auto check_kept = [folder, kept, digest = installer.sha256] {
    return kept_installer_matches(folder, kept, digest);
  };
  Result<bool> reusable = co_await app::run_blocking_job(app, std::move(check_kept));
  if (!reusable)
    co_return fail(reusable.error());
  if (!*reusable) {
    if (Result<void> downloaded = co_await download_installer(app, installer, kept, limits);
        !downloaded)
      co_return fail(downloaded.error());
  }
  app.emit_to(kConsole, kEvent, boost::json::object{{"message", kInstallingMessage}});
  co_return co_await run_installer(app, kept, limits.install_timeout);
}

}  // namespace tellune::local_stack
