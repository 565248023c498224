#include "src/browsers/local_browser.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "base/async/race.hpp"
#include "base/json/codec.hpp"
#include "base/uuid.hpp"
#include "platform/async_process.hpp"
#include "platform/dirs.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "src/app/blocking_job.hpp"
#include "src/app/link_state.hpp"
#include "src/browsers/report.hpp"

namespace tellune::browsers {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using app::sleep_on_timer;

namespace {

constexpr char kConsentTitle[] = "Browse on this computer?";
constexpr char kConsentText[] =
    "Allow your agent to open and control a local browser window? It uses a separate temporary "
    "profile, can reach websites and local network apps, and closes when the browse ends. Your "
    "personal browser tabs and saved passwords are not shared.";
constexpr char kOpenButton[] = "Open browser";

std::optional<std::string> environment_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The text after a layer's own lead-in ("The command could not start: "): the system's words.
std::string system_text(std::string_view message) {
  const std::size_t colon = message.find(": ");
  return std::string(colon == std::string_view::npos ? message : message.substr(colon + 2));
}

// Waits for the process to end, at most `limit` (none: without a limit). True when it ended.
asio::awaitable<Result<bool>> wait_for_exit(platform::Child& process,
                                            std::optional<std::chrono::milliseconds> limit) {
  Result<bool> ended = co_await platform::await_exit(process, limit);
  if (!ended)
    co_return fail(system_text(ended.error().message));
  co_return *ended;
}

// A Chromium-family browser keeps its single-instance socket in a folder of its own in the
// system's temporary folder and links to it from the profile; it removes that folder only when
// it closes by itself. The folder goes with the profile, but only one that lies directly in the
// temporary folder, wherever the link points.
void remove_singleton_folder(const fs::path& profile) {
  std::error_code error;
  const fs::path socket = fs::read_symlink(profile / "SingletonSocket", error);
  if (error || !socket.is_absolute())
    return;
  const fs::path folder = socket.lexically_normal().parent_path();
  fs::path temp = fs::temp_directory_path(error).lexically_normal();
  if (error)
    return;
  if (!temp.has_filename())
    temp = temp.parent_path();
  if (folder.filename().empty() || folder.parent_path() != temp)
    return;
  fs::remove_all(folder, error);
}

// Removes the profile and the browser's singleton folder with it.
void remove_profile_tree(const fs::path& profile, std::error_code& error) {
  remove_singleton_folder(profile);
  fs::remove_all(profile, error);
}

// The profile folder, removed once; a folder that is not there is a failure too.
Result<void> remove_profile_once(const fs::path& profile) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(profile, error)))
    return fail(error ? error.message()
                      : std::make_error_code(std::errc::no_such_file_or_directory).message());
  remove_profile_tree(profile, error);
  if (error)
    return fail(error.message());
  return {};
}

// Where the profiles of local browsers live.
Result<fs::path> profiles_folder() {
  Result<fs::path> data = platform::local_data_dir();
  if (!data)
    return fail(data.error());
  return *data / "browsers";
}

// Removes every profile folder there is. Only before the first browser of this run starts: no
// local browser outlives the application, so each is an earlier run's, left by a quit or a
// crash with a browse still open, with the person's browsing data in it.
Result<void> remove_every_profile() {
  Result<fs::path> folder = profiles_folder();
  if (!folder)
    return fail(folder.error());
  std::error_code error;
  for (fs::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code removal;
    remove_profile_tree(it->path(), removal);
    if (removal)
      report("Could not remove a local browser profile: ", Error{removal.message(), std::nullopt});
  }
  return {};
}

// The removal of earlier runs' profiles, once per run, under the registry's lock, which every
// launch takes before it makes a profile of its own.
asio::awaitable<void> remove_earlier_profiles(framework::App app, Browsers::Locked& registry) {
  if (registry->earlier_profiles_removed)
    co_return;
  registry->earlier_profiles_removed = true;
  (void)co_await app::run_blocking_job(app, [] { return remove_every_profile(); });
}

constexpr char kNotReady[] = "The local browser did not become ready in time.";

// How long a browser whose channel ended is given for its exit to show.
constexpr std::chrono::milliseconds kExitGrace(1000);

// The failure of a start step, or the browser's end when that is what made it fail.
asio::awaitable<Error> start_failure(LocalBrowser& browser, Error failure,
                                     std::chrono::milliseconds grace) {
  Result<bool> ended = co_await wait_for_exit(browser.process(), grace);
  if (!ended)
    co_return ended.error();
  if (*ended)
    co_return Error{"The browser stopped before it was ready.", std::nullopt};
  co_return failure;
}

// The id of the first page target a "Target.getTargets" answer lists; none while there is none.
std::optional<std::string> first_page(const boost::json::object& targets) {
  const boost::json::value* infos = targets.if_contains("targetInfos");
  if (!infos || !infos->is_array())
    return std::nullopt;
  for (const boost::json::value& info : infos->get_array()) {
    const boost::json::object* target = info.if_object();
    const boost::json::value* type = target ? target->if_contains("type") : nullptr;
    const boost::json::value* id = target ? target->if_contains("targetId") : nullptr;
    if (type && type->is_string() && type->get_string() == "page" && id && id->is_string())
      return std::string(id->get_string());
  }
  return std::nullopt;
}

// Waits for the browser's first answer, then attaches a session to its first page, which
// every later command goes to, and enables the page domain there: without it the browser keeps
// the scripts added for new documents and never runs them. A failure of the channel is the
// browser's end when it ended.
asio::awaitable<Result<void>> attach_first_page(LocalBrowser& browser,
                                                const LocalBrowserLimits& limits) {
  DevToolsConnection& connection = *browser.connection();
  Result<boost::json::object> answer =
      co_await connection.send_browser_command("Browser.getVersion", boost::json::object());
  std::optional<std::string> page;
  while (answer && !page) {
    answer = co_await connection.send_browser_command("Target.getTargets", boost::json::object());
    page = answer ? first_page(*answer) : std::nullopt;
    if (answer && !page)
      co_await sleep_on_timer(limits.ready_pause);
  }
  if (answer) {
    boost::json::object attach{{"targetId", *page}, {"flatten", true}};
    answer = co_await connection.send_browser_command("Target.attachToTarget", std::move(attach));
  }
  if (answer) {
    const boost::json::value* session = answer->if_contains("sessionId");
    if (!session || !session->is_string())
      co_return fail("The browser returned an invalid answer.");
    connection.set_page_session(std::string(session->get_string()));
    answer = co_await connection.send_command("Page.enable", boost::json::object());
  }
  if (!answer) {
    Error failure = co_await start_failure(browser, answer.error(), kExitGrace);
    co_return fail(std::move(failure));
  }
  co_return Result<void>{};
}

// The browser ready on its page session, all within the ready limit by the clock.
asio::awaitable<Result<void>> wait_for_devtools(LocalBrowser& browser,
                                                const LocalBrowserLimits& limits) {
  auto attaching = attach_first_page(browser, limits);
  auto ready = co_await async::race(std::move(attaching), sleep_on_timer(limits.ready));
  if (ready.index() == 0)
    co_return std::move(std::get<0>(ready));
  Error late{kNotReady, std::nullopt};
  Error failure = co_await start_failure(browser, std::move(late), std::chrono::milliseconds(0));
  co_return fail(std::move(failure));
}

// Shuts down a browser whose start failed with `failure`, which stays the answer.
asio::awaitable<Result<boost::json::object>> abandon_launch(framework::App app,
                                                            std::unique_ptr<LocalBrowser> browser,
                                                            Error failure) {
  if (Result<void> shut = co_await shut_down_local_browser(app, *browser); !shut)
    report("Could not clean up a browser that failed to start: ", shut.error());
  co_return fail(std::move(failure));
}

asio::awaitable<Result<std::unique_ptr<LocalBrowser>>> start_browser(framework::App app,
                                                                     fs::path program,
                                                                     fs::path profile) {
  std::shared_ptr<async::Runtime> runtime =
      app.state<app::AsyncRuntime>().lock_ignoring_poison()->runtime;
  // The DevTools channel: the browser reads commands on its descriptor 3 and answers on 4.
  Result<platform::Pipe> commands = platform::make_pipe();
  if (!commands)
    co_return fail("Could not open the local browser: " + commands.error().message);
  Result<platform::Pipe> answers = platform::make_pipe();
  if (!answers)
    co_return fail("Could not open the local browser: " + answers.error().message);
  platform::Command command{.program = program.string(), .args = browser_arguments(profile)};
  command.in = platform::Stdio::null();
  command.out = platform::Stdio::null();
  command.err = platform::Stdio::null();
  command.extra_fds.push_back(std::move(commands->read));
  command.extra_fds.push_back(std::move(answers->write));
  // Started from the blocking pool, whose threads live as long as the runtime: the child is
  // bound to the thread that started it.
  auto start = [command = std::move(command)]() mutable {
    return platform::start_child(std::move(command));
  };
  Result<platform::Child> child = co_await app::run_blocking_job(*runtime, std::move(start));
  if (!child)
    co_return fail("Could not open the local browser: " + system_text(child.error().message));
  auto browser = std::make_unique<LocalBrowser>(std::move(*child), std::move(profile), runtime,
                                                browsers_of(app).limits());
  browser->set_connection(DevToolsConnection::open(runtime->executor(), std::move(commands->write),
                                                   std::move(answers->read)));
  co_return std::move(browser);
}

}  // namespace

std::vector<fs::path> browser_install_candidates(
    const std::function<std::optional<std::string>(std::string_view)>& env) {
  static constexpr std::string_view kBases[] = {"PROGRAMFILES", "PROGRAMFILES(X86)",
                                                "LOCALAPPDATA"};
  static constexpr std::string_view kPlaces[] = {
      "Google/Chrome/Application/chrome.exe", "Microsoft/Edge/Application/msedge.exe",
      "BraveSoftware/Brave-Browser/Application/brave.exe"};
  std::vector<fs::path> candidates;
  for (std::string_view base : kBases) {
    const std::optional<std::string> folder = env(base);
    if (!folder)
      continue;
    for (std::string_view place : kPlaces)
      candidates.push_back(fs::path(*folder) / place);
  }
  return candidates;
}

Result<fs::path> find_local_browser() {
  for (const fs::path& candidate : browser_install_candidates(environment_value)) {
    if (is_file(candidate))
      return candidate;
  }
  const std::string path_list = environment_value("PATH").value_or("");
  for (std::string_view name : kPathBrowsers) {
    if (std::optional<fs::path> found = platform::find_on_path(name, path_list))
      return *found;
  }
  return fail("Install Chrome, Chromium, Edge or Brave to browse on this computer.");
}

std::vector<std::string> browser_arguments(const fs::path& profile) {
  return {"--remote-debugging-pipe", "--no-first-run", "--no-default-browser-check",
          "--user-data-dir=" + profile.string(), "about:blank"};
}

LocalBrowser::LocalBrowser(platform::Child process, fs::path profile,
                           std::weak_ptr<async::Runtime> runtime, LocalBrowserLimits limits)
    : process_(std::move(process)),
      profile_(std::move(profile)),
      runtime_(std::move(runtime)),
      limits_(limits) {}

LocalBrowser::~LocalBrowser() {
  process_.kill_group();
  // An application that is ending without its runtime leaves the folder behind. The process is
  // reaped there too, before its folder goes: reaping waits, which the dropping thread must not.
  if (std::shared_ptr<async::Runtime> runtime = runtime_.lock()) {
    runtime->start_blocking(
        [process = std::move(process_), profile = profile_, limits = limits_]() mutable {
          { [[maybe_unused]] const platform::Child ended = std::move(process); }
          remove_browser_profile(profile, limits);
        });
  }
}

Browsers::Browsers(LocalBrowserLimits limits) : shared_(std::make_shared<Shared>()) {
  shared_->limits = limits;
}

asio::awaitable<Browsers::Locked> Browsers::lock() const {
  async::AsyncMutex::Guard guard = co_await shared_->mutex.lock();
  co_return Locked(std::move(guard), shared_->registry);
}

Browsers browsers_of(const framework::App& app) {
  return *app.state<Browsers>().lock_ignoring_poison();
}

framework::ConsentDialog local_browser_consent_dialog() {
  return {.title = kConsentTitle,
          .text = kConsentText,
          .kind = framework::MessageKind::kWarning,
          .allow_button = kOpenButton,
          .refuse_button = framework::kCancelButton};
}

asio::awaitable<Result<boost::json::object>> launch_local_browser(framework::App app) {
  const Browsers browsers = browsers_of(app);
  std::uint64_t revision = 0;
  {
    Browsers::Locked registry = co_await browsers.lock();
    co_await remove_earlier_profiles(app, registry);
    revision = registry->revision;
  }

  Result<fs::path> program = find_local_browser();
  if (!program)
    co_return fail(program.error());
  auto asking = app::ask_consent(app, local_browser_consent_dialog());
  if (!co_await std::move(asking))
    co_return fail("Local browsing was cancelled.");

  Result<Uuid> uuid = Uuid::new_v4();
  if (!uuid)
    co_return fail(uuid.error());
  const std::string id = uuid->to_string();
  Result<fs::path> profiles = profiles_folder();
  if (!profiles)
    co_return fail(profiles.error());
  fs::path profile = *profiles / id;
  std::error_code error;
  fs::create_directories(profile, error);
  if (error)
    co_return fail(error.message());

  Result<std::unique_ptr<LocalBrowser>> browser =
      co_await start_browser(app, std::move(*program), std::move(profile));
  if (!browser)
    co_return fail(browser.error());
  Result<void> ready = co_await wait_for_devtools(**browser, browsers.limits());
  if (!ready) {
    auto abandoning = abandon_launch(app, std::move(*browser), ready.error());
    co_return co_await std::move(abandoning);
  }

  {
    Browsers::Locked registry = co_await browsers.lock();
    if (registry->revision == revision) {
      registry->entries[id] = std::move(*browser);
      co_return boost::json::object{{"id", id}};
    }
  }
  // A close-all ran meanwhile: this browser belongs to a link that has ended.
  if (Result<void> shut = co_await shut_down_local_browser(app, **browser); !shut)
    co_return fail(shut.error());
  co_return fail("The device disconnected while opening the browser.");
}

asio::awaitable<Result<void>> shut_down_local_browser(framework::App app, LocalBrowser& browser) {
  const LocalBrowserLimits limits = browsers_of(app).limits();
  if (const std::shared_ptr<DevToolsConnection> connection = browser.connection())
    (void)co_await async::race(connection->send_close(), sleep_on_timer(limits.close_message));

  Result<bool> ended = co_await wait_for_exit(browser.process(), limits.exit_wait);
  if (!ended || !*ended) {
    browser.process().kill_group();
    if (Result<bool> killed = co_await wait_for_exit(browser.process(), std::nullopt); !killed)
      co_return fail(killed.error());
  }
  auto remove = [profile = browser.profile()] { return remove_profile_once(profile); };
  co_return co_await app::run_blocking_job(app, std::move(remove));
}

asio::awaitable<void> close_all_local_browsers(framework::App app) {
  std::map<std::string, std::unique_ptr<LocalBrowser>, std::less<>> taken;
  {
    Browsers::Locked registry = co_await browsers_of(app).lock();
    ++registry->revision;
    taken.swap(registry->entries);
  }
  for (auto& [id, browser] : taken) {
    if (Result<void> shut = co_await shut_down_local_browser(app, *browser); !shut)
      report("Could not remove a local browser profile: ", shut.error());
    browser.reset();
  }
}

void start_removing_earlier_profiles(const framework::App& app) {
  auto removing = [](framework::App app) -> asio::awaitable<void> {
    Browsers::Locked registry = co_await browsers_of(app).lock();
    co_await remove_earlier_profiles(app, registry);
  };
  asio::co_spawn(app::runtime_of(app).executor(), removing(app), asio::detached);
}

void close_local_browsers_before_exit(const framework::App& app, std::chrono::milliseconds limit) {
  auto closing = asio::co_spawn(app::runtime_of(app).executor(), close_all_local_browsers(app),
                                asio::use_future);
  if (closing.wait_for(limit) != std::future_status::ready)
    report("Could not remove a local browser profile: ",
           Error{"The local browsers did not shut down in time.", std::nullopt});
}

void remove_browser_profile(const fs::path& profile, const LocalBrowserLimits& limits) {
  for (int attempt = 0; attempt < limits.removal_tries; ++attempt) {
    std::error_code error;
    remove_profile_tree(profile, error);
    // A folder that is gone, or a path with a missing part, is as good as removed.
    if (!error || error == std::errc::no_such_file_or_directory ||
        error == std::errc::not_a_directory)
      return;
    std::this_thread::sleep_for(limits.removal_pause);
  }
  std::fputs("Could not remove a temporary local browser profile after stopping Chromium.\n",
             stderr);
}

}  // namespace tellune::browsers
