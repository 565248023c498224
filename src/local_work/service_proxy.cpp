#include "src/local_work/service_proxy.hpp"

#include <algorithm>
#include <array>
#include <boost/describe.hpp>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/json/codec.hpp"
#include "platform/http.hpp"
#include "src/app/app_services.hpp"
#include "src/app/blocking_job.hpp"
#include "src/local_work/local_services.hpp"
#include "src/settings/list_records.hpp"

namespace tellune::local_work {
namespace {

namespace http = platform::http;
using settings::Service;

constexpr std::size_t kMaxBodyText = 16 * 1024 * 1024;
constexpr std::string_view kOutsideGrant = "That request is outside this service's grant.";
constexpr std::string_view kTooLarge = "The local request is too large.";

// Read in this order; only these exact lower-case names ever cross.
constexpr std::array<std::string_view, 5> kRequestHeaders = {
    "content-type", "accept", "mcp-session-id", "mcp-protocol-version", "last-event-id"};
constexpr std::array<std::string_view, 3> kAnswerHeaders = {"content-type", "mcp-session-id",
                                                            "mcp-protocol-version"};

struct ServiceReply {
  long status = 0;
  boost::json::object headers;
  std::string body;
};
BOOST_DESCRIBE_STRUCT(ServiceReply, (), (status, headers, body))
TELLUNE_JSON_RECORD(ServiceReply)

std::string_view string_or_empty(const boost::json::object& args, std::string_view key) {
  const boost::json::value* value = args.if_contains(key);
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

ServiceLimits service_limits(const framework::App& app) {
  if (auto* limits = app.try_state<ServiceLimits>())
    return *limits->lock_ignoring_poison();
  return {};
}

// Blocking (the approved services are read from the settings file): the approved, still valid
// record of the service the call names.
Result<Service> approved_service(const framework::App& app,
                                 const std::optional<boost::json::value>& id) {
  if (!id || !id->is_string())
    return fail("Name an approved local service.");
  const std::vector<Service> services = local_services(app);
  const auto found = std::ranges::find(services, std::string_view(id->get_string()), &Service::id);
  if (found == services.end())
    return fail("This local service has not been approved, or was removed.");
  return validate_local_service(*found);
}

// A "GET" to an MCP service: what the streamable transport answers when the server offers no
// event stream of its own, given without contacting the service.
ServiceReply no_event_stream() {
  return {.status = 405, .headers = {}, .body = {}};
}

// Whether `method` and `path` lie within the grant of `service`'s kind.
bool within_grant(const Service& service, std::string_view method, std::string_view path) {
  if (service.kind == Service::Kind::kMcp)
    return path.empty() && (method == "POST" || method == "DELETE");
  return method == "POST" && path == "/chat/completions";
}

Result<std::string> decode_body(std::string_view text) {
  if (text.size() > kMaxBodyText)
    return fail(std::string(kTooLarge));
  Result<std::string> body = base64_decode(text, kBase64Standard);
  if (!body)
    return fail("Invalid request encoding.");
  if (body->size() > kMaxServiceBody)
    return fail(std::string(kTooLarge));
  return body;
}

// A model service serves only the model the person approved; the body goes on as it is.
Result<void> check_model_request(const Service& service, std::string_view body) {
  const Result<boost::json::value> request = json::read<boost::json::value>(body);
  if (!request)
    return fail("Invalid model request.");
  const boost::json::object* object = request->if_object();
  const boost::json::value* model = object ? object->if_contains("model") : nullptr;
  if (!model || !model->is_string() || model->get_string() != *service.model)
    return fail("This model was not approved.");
  return {};
}

std::vector<http::Header> request_headers(const boost::json::object& args) {
  std::vector<http::Header> headers;
  const boost::json::value* given = args.if_contains("headers");
  if (!given || !given->is_object())
    return headers;
  for (std::string_view name : kRequestHeaders) {
    const boost::json::value* value = given->get_object().if_contains(name);
    if (value && value->is_string())
      headers.push_back({std::string(name), std::string(value->get_string())});
  }
  return headers;
}

bool printable(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return (c >= ' ' && c <= '~') || c == '\t'; });
}

boost::json::object answer_headers(const http::Response& response) {
  boost::json::object headers;
  for (std::string_view name : kAnswerHeaders) {
    if (const std::optional<std::string_view> value = response.header(name);
        value && printable(*value)) {
      headers[name] = *value;
    }
  }
  return headers;
}

std::string exchange_failure(const http::Failure& failure) {
  switch (failure.stage) {
    case http::Stage::kTooLarge:
      return "The local service's answer is too large.";
    case http::Stage::kBody:
      return "The local service stopped answering.";
    default:
      return "The local service could not be reached.";
  }
}

boost::asio::awaitable<Result<ServiceReply>> forward(const framework::App& app,
                                                     const Service& service,
                                                     const boost::json::object& args,
                                                     std::string method, std::string_view path) {
  Result<std::string> body = decode_body(string_or_empty(args, "body"));
  if (!body)
    co_return fail(std::move(body.error()));
  if (service.kind == Service::Kind::kModel) {
    if (Result<void> checked = check_model_request(service, *body); !checked)
      co_return fail(std::move(checked.error()));
  }
  http::Request request;
  request.method = std::move(method);
  request.url = service.endpoint + std::string(path);
  request.headers = request_headers(args);
  request.body = std::move(*body);
  request.total_timeout = service_limits(app).exchange;
  request.proxy = http::ProxyPolicy::kNone;
  request.max_body = kMaxServiceBody;
  // No redirect policy: a redirect answer is itself the reply.
  http::HttpResult<http::Response> response =
      co_await http::fetch(app::runtime_of(app), std::move(request));
  if (!response)
    co_return fail(exchange_failure(response.error()));
  co_return ServiceReply{.status = response->status,
                         .headers = answer_headers(*response),
                         .body = base64_encode(response->body, kBase64Standard)};
}

boost::asio::awaitable<Result<ServiceReply>> service_request(const framework::App& app,
                                                             const Service& service,
                                                             const boost::json::object& args) {
  const boost::json::value* method = args.if_contains("method");
  if (!method || !method->is_string())
    co_return fail("No method was supplied.");
  const std::string_view path = string_or_empty(args, "path");
  if (service.kind == Service::Kind::kMcp && path.empty() && method->get_string() == "GET")
    co_return no_event_stream();
  if (!within_grant(service, method->get_string(), path))
    co_return fail(std::string(kOutsideGrant));
  co_return co_await forward(app, service, args, std::string(method->get_string()), path);
}

}  // namespace

boost::asio::awaitable<Result<boost::json::value>> proxy_local_service(framework::App app,
                                                                       std::string op,
                                                                       boost::json::object args) {
  const boost::json::value* named = args.if_contains("service");
  // Named first: g++ 12 frees a temporary of a co_await expression twice.
  auto approve = [app, id = named ? std::optional<boost::json::value>(*named) : std::nullopt] {
    return approved_service(app, id);
  };
  const Result<Service> service = co_await app::run_blocking_job(app, std::move(approve));
  if (!service)
    co_return fail(service.error());
  if (op == "service.describe")
    co_return json::to_value(*service);
  if (op != "service.request")
    co_return fail("Unknown local service operation.");
  Result<ServiceReply> reply = co_await service_request(app, *service, args);
  if (!reply)
    co_return fail(std::move(reply.error()));
  co_return json::to_value(*reply);
}

}  // namespace tellune::local_work
