#include "src/local_stack/instance_readiness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "base/text.hpp"
#include "platform/http.hpp"
#include "src/app/app_services.hpp"

namespace tellune::local_stack {
namespace {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;

Result<url::Url> frontend_address(const Instance& instance) {
  const url::Url base = instance_loopback_url(instance);
  return url::Url::parse("api/public/endpoints", &base);
}

// A GET with no body, no extra headers and no redirects followed. Loopback only, so no proxy.
http::Request loopback_get(std::string url, std::chrono::milliseconds connect,
                           std::chrono::milliseconds total) {
  http::Request request;
  request.url = std::move(url);
  request.total_timeout = total;
  request.connect_timeout = connect;
  request.proxy = http::ProxyPolicy::kNone;
  return request;
}

std::future<http::HttpResult<http::Response>> start_fetch(const framework::App& app,
                                                          http::Request request) {
  async::Runtime& runtime = app::runtime_of(app);
  return boost::asio::co_spawn(runtime.executor(), http::fetch(runtime, std::move(request)),
                               boost::asio::use_future);
}

bool answered_2xx(const http::HttpResult<http::Response>& result) {
  return result && result->status >= 200 && result->status <= 299;
}

}  // namespace

Result<void> poll_instance_endpoints(const framework::App& app, const Instance& instance,
                                     ReadinessWait wait) {
  Result<url::Url> frontend = frontend_address(instance);
  if (!frontend)
    return fail(frontend.error());
  Result<url::Url> api = url::Url::parse("http://127.0.0.1:" + std::to_string(instance.api_port) +
                                         "/api/v1/health/ready");
  if (!api)
    return fail(api.error());
  constexpr std::chrono::milliseconds kConnect = std::chrono::seconds(2);
  constexpr std::chrono::milliseconds kTotal = std::chrono::seconds(3);

  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < wait.limit) {
    auto api_answer = start_fetch(app, loopback_get(api->href(), kConnect, kTotal));
    auto frontend_answer = start_fetch(app, loopback_get(frontend->href(), kConnect, kTotal));
    // Both are waited for, so that no request of an attempt outlives it.
    const bool api_ready = answered_2xx(api_answer.get());
    const bool frontend_ready = answered_2xx(frontend_answer.get());
    if (api_ready && frontend_ready)
      return {};
    std::this_thread::sleep_for(wait.pause);
  }
  return fail(kNotReady);
}

Result<void> verify_instance_session(const framework::App& app, const Instance& instance) {
  if (instance.id == kLegacyInstanceId)
    return {};
  Result<url::Url> frontend = frontend_address(instance);
  if (!frontend)
    return fail(frontend.error());
  const http::HttpResult<http::Response> answer =
      start_fetch(app, loopback_get(frontend->href(), std::chrono::milliseconds(0),
                                    std::chrono::seconds(10)))
          .get();
  if (!answer)
    return fail(full_sentence("Cannot verify this local instance: " + answer.error().message));
  if (answer->status >= 400 && answer->status <= 599) {
    return fail("Cannot verify this local instance: the frontend answered with status " +
                std::to_string(answer->status) + ".");
  }
  Result<SessionAnswer> read = json::read<SessionAnswer>(answer->body);
  if (!read)
    return fail(kNoSessionSettings);
  if (read->session_cookie_namespace != instance.id)
    return fail(kImagesTooOld);
  return {};
}

Result<void> wait_instance_ready(const framework::App& app, const Instance& instance,
                                 ReadinessWait wait) {
  if (Result<void> ready = poll_instance_endpoints(app, instance, wait); !ready)
    return ready;
  return verify_instance_session(app, instance);
}

}  // namespace tellune::local_stack
