#include "framework/plugins/opener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/async_process.hpp"

namespace tellune::framework {
namespace {

constexpr char kOpener[] = "xdg-open";

// What went wrong with an ended opener, none when it succeeded.
std::optional<std::string> exit_failure(const platform::ExitStatus& status) {
  if (status.signal != 0)
    return "xdg-open ended by signal " + std::to_string(status.signal);
  if (!status.success())
    return "xdg-open exited with status " + std::to_string(status.code.value_or(-1));
  return std::nullopt;
}

void write_line(const std::string& line) {
  // One write, so that lines of concurrent writers do not interleave.
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

// Why `url` cannot be handed to the opener, none when it can.
std::optional<std::string> refusal(const std::string& url) {
  if (url.empty())
    return "There is no address to open.";
  if (url.front() == '-')
    return "Cannot open " + url + ": it is not an address.";
  const char* path = std::getenv("PATH");
  if (!platform::find_on_path(kOpener, path != nullptr ? path : ""))
    return "Cannot open " + url + ": xdg-open was not found on PATH.";
  return std::nullopt;
}

// The outcome of an opener that ended (or still runs: none).
Result<void> outcome(const std::string& url,
                     const Result<std::optional<platform::ExitStatus>>& ended) {
  if (!ended)
    return fail("Cannot open " + url + ": " + ended.error().message + ".");
  if (*ended) {
    if (const std::optional<std::string> failure = exit_failure(**ended))
      return fail("Cannot open " + url + ": " + *failure + ".");
  }
  return {};
}

void report_late(const platform::ExitStatus& status) {
  if (const std::optional<std::string> failure = exit_failure(status))
    write_line("opener: " + *failure);
}

}  // namespace

boost::asio::awaitable<Result<void>> open_url(std::string url, std::chrono::milliseconds wait) {
  if (std::optional<std::string> refused = refusal(url))
    co_return fail(std::move(*refused));
  std::vector<std::string> args{url};
  co_return outcome(url,
                    co_await platform::run_handed_off(kOpener, std::move(args), wait, report_late));
}

void spawn_open_url(const boost::asio::any_io_executor& executor, std::string url,
                    std::string context) {
  auto run = [](std::string url, std::string context) -> boost::asio::awaitable<void> {
    if (Result<void> opened = co_await open_url(std::move(url)); !opened)
      write_line(context + opened.error().message);
  };
  boost::asio::co_spawn(executor, run(std::move(url), std::move(context)), boost::asio::detached);
}

}  // namespace tellune::framework
