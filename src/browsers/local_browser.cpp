#include "src/browsers/local_browser.hpp"

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "base/async/race.hpp"
#include "base/json/codec.hpp"
#include "base/text.hpp"
#include "base/url/url.hpp"
#include "base/uuid.hpp"
#include "platform/dirs.hpp"
#include "platform/http.hpp"
#include "platform/websocket.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "src/app/link_state.hpp"
#include "src/browsers/report.hpp"

namespace tellune::browsers {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using device::sleep_on_timer;

namespace {

constexpr char kConsentTitle[] = "Browse on this computer?";
constexpr char kConsentText[] =
    "Allow your agent to open and control a local browser window? It uses a separate temporary "
    "profile, can reach websites and local network apps, and closes when the browse ends. Your "
    "personal browser tabs and saved passwords are not shared.";
constexpr char kOpenButton[] = "Open browser";
constexpr char kCancelButton[] = "Cancel";

// How often a wait for a process's end looks again.
constexpr std::chrono::milliseconds kExitPoll(20);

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

// Waits for the process to end, at most `limit` (none: without a limit), looking every few
// milliseconds so that the wait can be dropped at any moment. True when it ended.
asio::awaitable<Result<bool>> wait_for_exit(platform::Child& process,
                                            std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(kExitPoll);
  for (;;) {
    Result<std::optional<platform::ExitStatus>> status =
        process.wait_for(std::chrono::milliseconds(0));
    if (!status)
      co_return fail(system_text(status.error().message));
    if (status->has_value())
      co_return true;
    if (limit && std::chrono::steady_clock::now() >= deadline)
      co_return false;
    co_await sleep_on_timer(kExitPoll);
  }
}

// The profile folder, removed once; a folder that is not there is a failure too.
Result<void> remove_profile_once(const fs::path& profile) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(profile, error)))
    return fail(error ? error.message()
                      : std::make_error_code(std::errc::no_such_file_or_directory).message());
  fs::remove_all(profile, error);
  if (error)
    return fail(error.message());
  return {};
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text))
    return std::nullopt;
  return text;
}

// One look at the DevTools endpoint: the page address, none to try again, or the failure.
asio::awaitable<Result<std::optional<std::string>>> try_devtools(LocalBrowser& browser,
                                                                 async::Runtime& runtime,
                                                                 const LocalBrowserLimits& limits) {
  Result<std::optional<platform::ExitStatus>> ended =
      browser.process().wait_for(std::chrono::milliseconds(0));
  if (!ended)
    co_return fail(system_text(ended.error().message));
  if (ended->has_value())
    co_return fail("The browser stopped before it was ready.");

  auto read = [file = browser.profile() / "DevToolsActivePort"] { return read_text_file(file); };
  const std::optional<std::string> file = co_await runtime.spawn_blocking(std::move(read));
  const std::optional<std::uint16_t> port = file ? active_port(*file) : std::nullopt;
  if (!port)
    co_return std::optional<std::string>();

  platform::http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(*port) + "/json/list";
  request.total_timeout = limits.list_request;
  request.proxy = platform::http::ProxyPolicy::kNone;
  // Named first: see runtime.hpp on temporaries inside co_await.
  auto fetching = platform::http::fetch(runtime, std::move(request));
  platform::http::HttpResult<platform::http::Response> response = co_await std::move(fetching);
  if (!response)
    co_return fail(response.error().message);
  Result<boost::json::value> list = json::read<boost::json::value>(response->body);
  if (!list)
    co_return fail(list.error());
  co_return page_address(*list, *port);
}

// The page's websocket address once the browser's DevTools endpoint lists a page.
asio::awaitable<Result<std::string>> wait_for_devtools(LocalBrowser& browser,
                                                       async::Runtime& runtime,
                                                       const LocalBrowserLimits& limits) {
  for (int attempt = 0; attempt < limits.ready_tries; ++attempt) {
    Result<std::optional<std::string>> address = co_await try_devtools(browser, runtime, limits);
    if (!address)
      co_return fail(address.error());
    if (*address)
      co_return std::move(**address);
    co_await sleep_on_timer(limits.ready_pause);
  }
  co_return fail("The local browser did not become ready in time.");
}

// The connection as an optional, which a race needs of its contenders' values.
asio::awaitable<std::optional<Result<platform::websocket::Client>>> connect_socket(
    platform::websocket::Endpoint endpoint, platform::websocket::ConnectOptions options) {
  // Named first: see runtime.hpp on temporaries inside co_await.
  auto connecting = platform::websocket::Client::connect(std::move(endpoint), std::move(options));
  co_return co_await std::move(connecting);
}

asio::awaitable<Result<platform::websocket::Client>> connect_page(std::string address,
                                                                  std::chrono::milliseconds limit) {
  Result<url::Url> url = url::Url::parse(address);
  if (!url)
    co_return fail(url.error());
  Result<platform::websocket::Endpoint> endpoint = platform::websocket::Endpoint::from_url(*url);
  if (!endpoint)
    co_return fail(endpoint.error());
  platform::websocket::ConnectOptions options;
  options.max_message_size = kDevToolsMessageLimit;
  auto connecting = connect_socket(std::move(*endpoint), std::move(options));
  auto connected = co_await async::race(std::move(connecting), sleep_on_timer(limit));
  if (connected.index() == 1)
    co_return fail("The local browser did not accept a connection.");
  co_return std::move(*std::get<0>(connected));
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
      app.state<shell::AsyncRuntime>().lock_ignoring_poison()->runtime;
  platform::Command command{.program = program.string(), .args = browser_arguments(profile)};
  command.in = platform::Stdio::null();
  command.out = platform::Stdio::null();
  command.err = platform::Stdio::null();
  // Started from the blocking pool, whose threads live as long as the runtime: the child is
  // bound to the thread that started it.
  auto start = [command = std::move(command)]() mutable {
    return platform::start_child(std::move(command));
  };
  Result<platform::Child> child = co_await runtime->spawn_blocking(std::move(start));
  if (!child)
    co_return fail("Could not open the local browser: " + system_text(child.error().message));
  co_return std::make_unique<LocalBrowser>(std::move(*child), std::move(profile), runtime,
                                           browsers_of(app).limits());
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
  return {"--remote-debugging-port=0",  "--remote-debugging-address=127.0.0.1", "--no-first-run",
          "--no-default-browser-check", "--user-data-dir=" + profile.string(),  "about:blank"};
}

std::optional<std::uint16_t> active_port(std::string_view file) {
  std::string_view line = file.substr(0, file.find('\n'));
  if (line.ends_with('\r'))
    line.remove_suffix(1);
  if (line.starts_with('+'))
    line.remove_prefix(1);
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), port);
  if (line.empty() || error != std::errc() || end != line.data() + line.size())
    return std::nullopt;
  return port;
}

Result<std::optional<std::string>> page_address(const boost::json::value& list,
                                                std::uint16_t port) {
  const boost::json::array* targets = list.if_array();
  if (!targets)
    return std::nullopt;
  for (const boost::json::value& target : *targets) {
    const boost::json::object* object = target.if_object();
    const boost::json::value* type = object ? object->if_contains("type") : nullptr;
    if (!type || !type->is_string() || type->get_string() != "page")
      continue;
    const boost::json::value* address = object->if_contains("webSocketDebuggerUrl");
    if (!address || !address->is_string())
      return std::nullopt;
    const std::string text(address->get_string());
    Result<url::Url> url = url::Url::parse(text);
    if (!url)
      return fail(url.error());
    if (url->scheme() != "ws" || url->hostname() != "127.0.0.1" || url->port_number() != port)
      return fail("The browser named an unexpected debugging address.");
    return text;
  }
  return std::nullopt;
}

LocalBrowser::LocalBrowser(platform::Child process, fs::path profile,
                           std::weak_ptr<async::Runtime> runtime, LocalBrowserLimits limits)
    : process_(std::move(process)),
      profile_(std::move(profile)),
      runtime_(std::move(runtime)),
      limits_(limits) {}

LocalBrowser::~LocalBrowser() {
  process_.kill_group();
  // An application that is ending without its runtime leaves the folder behind.
  if (std::shared_ptr<async::Runtime> runtime = runtime_.lock()) {
    runtime->start_blocking(
        [profile = profile_, limits = limits_] { remove_browser_profile(profile, limits); });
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
  if (!app.try_state<Browsers>())
    app.manage(Browsers{});
  return *app.state<Browsers>().lock_ignoring_poison();
}

asio::awaitable<Result<boost::json::object>> launch_local_browser(framework::App app) {
  const Browsers browsers = browsers_of(app);
  const std::uint64_t revision = (co_await browsers.lock())->revision;

  Result<fs::path> program = find_local_browser();
  if (!program)
    co_return fail(program.error());
  framework::MessageDialog consent{.title = kConsentTitle,
                                   .text = kConsentText,
                                   .kind = framework::MessageKind::kWarning,
                                   .buttons = {kOpenButton, kCancelButton}};
  auto asking = shell::ask_message(app, std::move(consent));
  if (co_await std::move(asking) != kOpenButton)
    co_return fail("Local browsing was cancelled.");

  Result<Uuid> uuid = Uuid::new_v4();
  if (!uuid)
    co_return fail(uuid.error());
  const std::string id = uuid->to_string();
  Result<fs::path> data = platform::local_data_dir();
  if (!data)
    co_return fail(data.error());
  fs::path profile = *data / "browsers" / id;
  std::error_code error;
  fs::create_directories(profile, error);
  if (error)
    co_return fail(error.message());

  Result<std::unique_ptr<LocalBrowser>> browser =
      co_await start_browser(app, std::move(*program), std::move(profile));
  if (!browser)
    co_return fail(browser.error());
  Result<std::string> address =
      co_await wait_for_devtools(**browser, shell::runtime_of(app), browsers.limits());
  if (!address) {
    auto abandoning = abandon_launch(app, std::move(*browser), address.error());
    co_return co_await std::move(abandoning);
  }
  // A browser that would not take the socket gets no graceful shutdown: dropping it kills it.
  Result<platform::websocket::Client> socket =
      co_await connect_page(std::move(*address), browsers.limits().connect);
  if (!socket)
    co_return fail(socket.error());
  (*browser)->set_connection(
      DevToolsConnection::open(co_await asio::this_coro::executor, std::move(*socket)));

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
  co_return co_await shell::runtime_of(app).spawn_blocking(std::move(remove));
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

void remove_browser_profile(const fs::path& profile, const LocalBrowserLimits& limits) {
  for (int attempt = 0; attempt < limits.removal_tries; ++attempt) {
    std::error_code error;
    fs::remove_all(profile, error);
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
