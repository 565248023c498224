#include "src/agents/agent_session.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/describe.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "base/async/async_mutex.hpp"
#include "base/async/race.hpp"
#include "base/async/run_on.hpp"
#include "base/json/codec.hpp"
#include "base/uuid.hpp"
#include "platform/scoped_dir.hpp"
#include "src/agents/agent_adapter.hpp"
#include "src/agents/coding_consents.hpp"
#include "src/agents/coding_runtime.hpp"
#include "src/app/app_services.hpp"
#include "src/local_work/folder_grants.hpp"
#include "src/local_work/path_rules.hpp"
#include "src/screen/computer_access.hpp"
#include "src/settings/settings_store.hpp"

namespace tellune::agents {

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTooManyAgents = "Too many agents are running. Stop one first.";
constexpr std::string_view kConnectionChanged = "The connection changed. Start the agent again.";
constexpr std::string_view kStoppedWhileOpening = "The agent was stopped before it started.";
constexpr std::string_view kNotRunning = "That agent is not running.";
// How long a stop of every session waits for the adapters to end.
constexpr std::chrono::seconds kStopWait{5};

struct OpenArgs {
  AgentId agent = AgentId::kClaudeCode;
  std::string root;
  std::optional<std::string> resume_key;
  std::optional<bool> fresh_session;
};
BOOST_DESCRIBE_STRUCT(OpenArgs, (), (agent, root, resume_key, fresh_session))
TELLUNE_JSON_RECORD(OpenArgs)

struct SessionArgs {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(SessionArgs, (), (id))
TELLUNE_JSON_RECORD(SessionArgs)

struct AgentSession {
  AdapterProcess adapter;
  std::optional<settings::ResumeKey> resume_key;
  // The folder the checks returned; the adapter works in it.
  std::string root;
};

}  // namespace

// An open under way, from its start to its end, as the stops see it: a stop that reaches its
// folder marks it, and the open then kills its adapter instead of adding its session. Its
// folder is the requested one made absolute, which names the same folder as the checked one.
struct PendingOpen {
  std::string root;
  // Guarded by the table lock.
  bool stopped = false;
};

class SessionTable {
 public:
  explicit SessionTable(AgentSessionLimits limits) : limits(limits) {}

  const AgentSessionLimits limits;
  // The table lock: held only for short steps, never while a poll waits.
  async::AsyncMutex lock;
  // Guarded by `lock`.
  std::map<std::string, std::shared_ptr<AgentSession>> by_id;
  std::vector<std::weak_ptr<PendingOpen>> pending;
  // Opens holding a slot; read together with `by_id` under `lock`.
  std::atomic<std::size_t> starting{0};
  // Consent decisions of concurrent opens are made one after another.
  async::AsyncMutex consent_lock;

  // Under `lock`: takes the sessions `inside` accepts out of the table and marks the opens
  // under way whose folder it accepts.
  template <typename Inside>
  std::vector<std::shared_ptr<AgentSession>> take(const Inside& inside) {
    std::vector<std::shared_ptr<AgentSession>> taken;
    for (auto it = by_id.begin(); it != by_id.end();) {
      if (inside(it->second->root)) {
        taken.push_back(std::move(it->second));
        it = by_id.erase(it);
      } else {
        ++it;
      }
    }
    forget_ended_opens();
    for (const std::weak_ptr<PendingOpen>& weak : pending) {
      if (const std::shared_ptr<PendingOpen> open = weak.lock(); open && inside(open->root))
        open->stopped = true;
    }
    return taken;
  }

  // Under `lock`.
  void forget_ended_opens() {
    std::erase_if(pending, [](const std::weak_ptr<PendingOpen>& open) { return open.expired(); });
  }
};

// One of the places counted against the limit, held by an open from its reservation until it
// has added its session or ended.
class Slot {
 public:
  explicit Slot(std::shared_ptr<SessionTable> table) : table_(std::move(table)) {
    table_->starting.fetch_add(1);
  }
  Slot(Slot&& other) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (table_)
      table_->starting.fetch_sub(1);
  }

 private:
  std::shared_ptr<SessionTable> table_;
};

Sessions::Sessions(AgentSessionLimits limits) : table(std::make_shared<SessionTable>(limits)) {}

namespace {

std::shared_ptr<SessionTable> table_of(const framework::App& app) {
  return app.state<Sessions>().lock_ignoring_poison()->table;
}

// Each stopped session's adapter ends at once, with everything it started.
void stop_sessions(std::vector<std::shared_ptr<AgentSession>> sessions) {
  for (const std::shared_ptr<AgentSession>& session : sessions)
    std::move(session->adapter.stop).send({});
}

asio::awaitable<void> all_ended(std::vector<std::shared_ptr<async::StopSignal>> ended) {
  for (const std::shared_ptr<async::StopSignal>& signal : ended)
    co_await signal->wait();
}

std::unexpected<Error> not_understood(const Error& error) {
  return fail(ErrorKind::kDenied, "The request was not understood: " + error.message);
}

// The folder a session may work in: with `computer_grant` among the arguments, `root` exactly
// as the call names it once the whole-computer check accepts the call; otherwise the granted
// folder of `root` with full access.
Result<std::string> check_folder(const framework::App& app, const json::object& args,
                                 std::string_view root) {
  if (args.contains("computer_grant")) {
    if (Result<void> accepted = screen::check_computer_grant(app, args); !accepted)
      return fail(ErrorKind::kDenied, std::move(accepted.error().message));
    return std::string(root);
  }
  Result<std::string> granted =
      local_work::find_grant_for_path(app, root, local_work::Mode::kFullAccess);
  if (!granted && !granted.error().kind)
    granted.error().kind = ErrorKind::kDenied;
  return granted;
}

bool is_resume_key(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool is_agent_session_id(const json::value* value) {
  if (value == nullptr || !value->is_string())
    return false;
  const json::string& text = value->get_string();
  return !text.empty() && text.size() <= 128 && std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// A JSON integer of 0 or more, else 0.
std::uint64_t count_arg(const json::object& args, std::string_view name) {
  const json::value* value = args.if_contains(name);
  if (value == nullptr)
    return 0;
  if (value->is_uint64())
    return value->get_uint64();
  if (value->is_int64() && value->get_int64() > 0)
    return static_cast<std::uint64_t>(value->get_int64());
  return 0;
}

asio::awaitable<std::shared_ptr<PendingOpen>> watch_open(std::shared_ptr<SessionTable> table,
                                                         std::string_view root) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(std::string(root), error);
  auto open = std::make_shared<PendingOpen>(
      PendingOpen{.root = error ? std::string(root) : absolute.lexically_normal().string()});
  const async::AsyncMutex::Guard held = co_await table->lock.lock();
  table->forget_ended_opens();
  table->pending.push_back(open);
  co_return open;
}

asio::awaitable<Result<std::optional<Slot>>> reserve_slot(std::shared_ptr<SessionTable> table) {
  const async::AsyncMutex::Guard held = co_await table->lock.lock();
  if (table->by_id.size() + table->starting.load() >= kMaxAgentSessions)
    co_return fail(ErrorKind::kDenied, std::string(kTooManyAgents));
  co_return std::optional<Slot>(std::in_place, std::move(table));
}

// Asks for the consent unless an equal one is stored, one open at a time.
asio::awaitable<Result<std::string>> consented_revision(const framework::App& app,
                                                        SessionTable& table,
                                                        const json::object& args, AgentId agent,
                                                        const std::string& folder) {
  const async::AsyncMutex::Guard turn = co_await table.consent_lock.lock();
  const settings::Settings loaded = app::settings_of(app).load_settings_or_default();
  settings::Consent consent = coding_consent_for(folder, loaded.connection_revision, agent);
  if (has_coding_consent(loaded, consent))
    co_return loaded.connection_revision;
  if (!co_await ask_coding_consent(app, agent, folder))
    co_return fail(ErrorKind::kDenied, "You did not allow the agent to start.");
  if (Result<std::string> again = check_folder(app, args, folder); !again)
    co_return fail(std::move(again.error()));
  Result<bool> matched = add_coding_consent(app, std::move(consent));
  if (!matched)
    co_return fail(std::move(matched.error()));
  if (!*matched)
    co_return fail(ErrorKind::kDenied, std::string(kConnectionChanged));
  co_return loaded.connection_revision;
}

asio::awaitable<Result<json::value>> open_session(framework::App app,
                                                  std::shared_ptr<SessionTable> table,
                                                  json::object args) {
  Result<OpenArgs> request = tellune::json::from_value<OpenArgs>(args);
  if (!request)
    co_return not_understood(request.error());
  const AgentId agent = request->agent;
  // Watched from the start: a stop that comes after the folder check ends this open too.
  const std::shared_ptr<PendingOpen> open = co_await watch_open(table, request->root);
  Result<std::string> folder = check_folder(app, args, request->root);
  if (!folder)
    co_return fail(std::move(folder.error()));

  Result<std::optional<Slot>> slot = co_await reserve_slot(table);
  if (!slot)
    co_return fail(std::move(slot.error()));
  Result<std::string> revision = co_await consented_revision(app, *table, args, agent, *folder);
  if (!revision)
    co_return fail(std::move(revision.error()));

  Result<CodingRuntime> runtime = co_await ensure_coding_runtime(app);
  if (!runtime)
    co_return fail(ErrorKind::kIo, std::move(runtime.error().message));

  const settings::Settings loaded = app::settings_of(app).load_settings_or_default();
  std::optional<settings::ResumeKey> key;
  if (request->resume_key && is_resume_key(*request->resume_key))
    key = settings::ResumeKey{*request->resume_key, *folder, loaded.connection_revision, agent};
  json::value remembered = nullptr;
  if (key && !request->fresh_session.value_or(false)) {
    if (std::optional<std::string> found = remembered_session_for(loaded, *key))
      remembered = json::string(*found);
  }
  if (loaded.connection_revision != *revision)
    co_return fail(ErrorKind::kDenied, std::string(kConnectionChanged));
  if (Result<std::string> again = check_folder(app, args, *folder); !again)
    co_return fail(std::move(again.error()));

  Result<Uuid> id = Uuid::new_v4();
  if (!id)
    co_return fail(ErrorKind::kIo, std::move(id.error().message));
  // The adapter's readers and exit waiter outlive this call: they run on the runtime itself,
  // not on the call's strand.
  Result<AdapterProcess> adapter =
      spawn_agent_adapter(app::runtime_of(app).executor(), *runtime, agent, *folder);
  if (!adapter)
    co_return fail(std::move(adapter.error()));
  auto session = std::make_shared<AgentSession>(AgentSession{
      .adapter = std::move(*adapter),
      .resume_key = std::move(key),
      .root = std::move(*folder),
  });

  const async::AsyncMutex::Guard held = co_await table->lock.lock();
  // A stop ran while this open was under way: its adapter ends with `session` here.
  if (open->stopped)
    co_return fail(ErrorKind::kDenied, std::string(kStoppedWhileOpening));
  table->by_id.emplace(id->to_string(), std::move(session));
  slot->reset();
  co_return json::object{{"id", id->to_string()}, {"session_id", std::move(remembered)}};
}

asio::awaitable<std::shared_ptr<AgentSession>> find_session(SessionTable& table,
                                                            const std::string& id) {
  const async::AsyncMutex::Guard held = co_await table.lock.lock();
  const auto found = table.by_id.find(id);
  co_return found == table.by_id.end() ? nullptr : found->second;
}

// Whether `name` is text naming the folder `root` or a folder inside it, resolved on disk
// beneath `root` as file operations resolve their paths: a link inside that leads out of it, or
// a name that leads nowhere, is not inside.
bool names_folder_inside(const std::string& root, const json::value& name) {
  if (!name.is_string())
    return false;
  const std::optional<std::string> relative =
      local_work::relative_in_root(root, name.get_string(), kHostPathStyle);
  if (!relative)
    return false;
  const platform::FsResult<platform::ScopedDir> folder = platform::ScopedDir::open_folder(root);
  return folder && folder->open_dir(*relative, platform::Follow::kFinalLink).has_value();
}

// The folders an object names: the working folder "cwd" and the "additionalDirectories" beside
// it may be only the consented folder or folders inside it.
Result<void> check_named_folders(const json::object& named, const std::string& root) {
  const auto outside = [&root] {
    return fail(ErrorKind::kDenied, "The agent may work only in " + root + ".");
  };
  if (const json::value* cwd = named.if_contains("cwd"); cwd && !names_folder_inside(root, *cwd))
    return outside();
  if (const json::value* more = named.if_contains("additionalDirectories")) {
    if (!more->is_array())
      return outside();
    for (const json::value& folder : more->get_array()) {
      if (!names_folder_inside(root, folder))
        return outside();
    }
  }
  return {};
}

// The Claude Code adapter's own options under params._meta.claudeCode.options, or none. Each
// step that is present but not an object is refused: the adapter could read folders from it
// that were never checked.
Result<const json::object*> claude_code_options(const json::object& params) {
  const json::object* inside = &params;
  for (const std::string_view key : {"_meta", "claudeCode", "options"}) {
    const json::value* next = inside->if_contains(key);
    if (next == nullptr)
      return nullptr;
    if (!next->is_object())
      return fail(ErrorKind::kDenied, "An agent request's options are a JSON object.");
    inside = &next->get_object();
  }
  return inside;
}

// A protocol request's folders (those of session/new and session/load, and those of the Claude
// Code adapter's options, which it starts the agent with as well) are checked against the
// consent: the adapter would start the agent wherever the request says. Parameters in any other
// form than an object could name folders unchecked.
Result<void> check_working_folder(const json::object& message, const std::string& root) {
  const json::value* params = message.if_contains("params");
  if (params == nullptr)
    return {};
  if (!params->is_object())
    return fail(ErrorKind::kDenied, "An agent request's params are a JSON object.");
  if (Result<void> kept = check_named_folders(params->get_object(), root); !kept)
    return kept;
  Result<const json::object*> options = claude_code_options(params->get_object());
  if (!options)
    return fail(std::move(options.error()));
  if (*options == nullptr)
    return {};
  return check_named_folders(**options, root);
}

asio::awaitable<Result<json::value>> send_message(std::shared_ptr<SessionTable> table,
                                                  json::object args) {
  Result<SessionArgs> request = tellune::json::from_value<SessionArgs>(args);
  if (!request)
    co_return not_understood(request.error());
  const json::value* message = args.if_contains("message");
  if (message == nullptr || !message->is_object())
    co_return fail(ErrorKind::kDenied, "An agent message is a JSON object.");
  std::string text = json::serialize(*message);
  if (text.size() > kMaxAgentMessage)
    co_return fail(ErrorKind::kDenied, "That message is too large for an agent.");
  const std::shared_ptr<AgentSession> session = co_await find_session(*table, request->id);
  if (!session)
    co_return fail(ErrorKind::kNotFound, std::string(kNotRunning));
  if (Result<void> kept = check_working_folder(message->get_object(), session->root); !kept)
    co_return fail(std::move(kept.error()));
  if (Result<void> written = co_await session->adapter.input->write_line(std::move(text)); !written)
    co_return fail(std::move(written.error()));
  co_return nullptr;
}

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<json::value>> poll_output(std::shared_ptr<SessionTable> table,
                                                 json::object args) {
  Result<SessionArgs> request = tellune::json::from_value<SessionArgs>(args);
  if (!request)
    co_return not_understood(request.error());
  const std::uint64_t cursor = count_arg(args, "cursor");
  const auto wait = std::chrono::milliseconds(std::min<std::uint64_t>(
      count_arg(args, "wait_ms"), static_cast<std::uint64_t>(table->limits.longest_poll.count())));
  std::shared_ptr<AgentOutput> output;
  if (const std::shared_ptr<AgentSession> session = co_await find_session(*table, request->id))
    output = session->adapter.output;
  if (!output)
    co_return fail(ErrorKind::kNotFound, std::string(kNotRunning));

  const Clock::time_point deadline = Clock::now() + wait;
  while (true) {
    const std::uint64_t seen = output->version();
    Result<OutputRead> read = output->read_lines(cursor);
    if (!read)
      co_return fail(std::move(read.error()));
    if (!read->lines.empty() || read->exit || Clock::now() >= deadline) {
      json::array lines(read->lines.begin(), read->lines.end());
      json::value exit = nullptr;
      if (read->exit)
        exit = *read->exit;
      json::value tail = nullptr;
      if (read->error_tail)
        tail = json::string(*read->error_tail);
      co_return json::object{{"lines", std::move(lines)},
                             {"cursor", read->cursor},
                             {"exit", std::move(exit)},
                             {"stderr", std::move(tail)}};
    }
    co_await async::race(output->wait_for_change(seen), sleep_until(deadline));
  }
}

asio::awaitable<Result<json::value>> close_session(std::shared_ptr<SessionTable> table,
                                                   json::object args) {
  Result<SessionArgs> request = tellune::json::from_value<SessionArgs>(args);
  if (!request)
    co_return not_understood(request.error());
  std::vector<std::shared_ptr<AgentSession>> closed;
  {
    const async::AsyncMutex::Guard held = co_await table->lock.lock();
    if (auto found = table->by_id.find(request->id); found != table->by_id.end()) {
      closed.push_back(std::move(found->second));
      table->by_id.erase(found);
    }
  }
  stop_sessions(std::move(closed));
  co_return nullptr;
}

asio::awaitable<Result<json::value>> remember_session(framework::App app,
                                                      std::shared_ptr<SessionTable> table,
                                                      json::object args) {
  const json::value* id = args.if_contains("id");
  const std::string session_key = id && id->is_string() ? std::string(id->get_string()) : "";
  const json::value* session_id = args.if_contains("session_id");
  if (!is_agent_session_id(session_id))
    co_return fail(ErrorKind::kDenied, "That session identifier is not valid.");
  // Saved under the table lock, so that a stop of every session, and the clearing of the
  // remembered sessions that follows it, cannot overtake the save.
  const async::AsyncMutex::Guard held = co_await table->lock.lock();
  const auto found = table->by_id.find(session_key);
  if (found == table->by_id.end())
    co_return fail(ErrorKind::kNotFound, std::string(kNotRunning));
  if (const std::optional<settings::ResumeKey>& key = found->second->resume_key) {
    Result<settings::Settings> saved =
        app::settings_of(app).remember_coding_session(*key, std::string(session_id->get_string()));
    if (!saved)
      co_return fail(ErrorKind::kIo, std::move(saved.error().message));
  }
  co_return nullptr;
}

asio::awaitable<Result<json::value>> serve(framework::App app, std::string op, json::object args) {
  std::shared_ptr<SessionTable> table = table_of(app);
  if (op == "agent.open")
    co_return co_await open_session(std::move(app), std::move(table), std::move(args));
  if (op == "agent.send")
    co_return co_await send_message(std::move(table), std::move(args));
  if (op == "agent.poll")
    co_return co_await poll_output(std::move(table), std::move(args));
  if (op == "agent.close")
    co_return co_await close_session(std::move(table), std::move(args));
  if (op == "agent.remember")
    co_return co_await remember_session(std::move(app), std::move(table), std::move(args));
  co_return fail(ErrorKind::kDenied, "This app does not do " + op + ".");
}

// Stops what `inside` accepts, under the table lock.
template <typename Inside>
asio::awaitable<void> stop_where(framework::App app, Inside inside) {
  const std::shared_ptr<SessionTable> table = table_of(app);
  std::vector<std::shared_ptr<AgentSession>> taken;
  {
    const async::AsyncMutex::Guard held = co_await table->lock.lock();
    taken = table->take(inside);
  }
  std::vector<std::shared_ptr<async::StopSignal>> ended;
  for (const std::shared_ptr<AgentSession>& session : taken) {
    if (session->adapter.ended)
      ended.push_back(session->adapter.ended);
  }
  stop_sessions(std::move(taken));
  // The caller goes on (a server switch replies) once the adapters have gone; one that a stop
  // cannot end soon holds it up no longer than this.
  co_await async::race(all_ended(std::move(ended)), sleep_until(Clock::now() + kStopWait));
}

}  // namespace

asio::awaitable<Result<json::value>> handle_agent_action(framework::App app, std::string op,
                                                         json::object args) {
  // A strand of its own: the call's cancellation is delivered on it too, so it can never touch
  // the operation's cancellation slot while the operation runs on another thread.
  auto strand = asio::make_strand(app::runtime_of(app).executor());
  auto serving = serve(std::move(app), std::move(op), std::move(args));
  co_return co_await async::run_on(std::move(strand), std::move(serving));
}

asio::awaitable<void> stop_all_agent_sessions(framework::App app) {
  auto everything = [](const std::string&) { return true; };
  co_await stop_where(std::move(app), everything);
}

asio::awaitable<void> stop_agent_sessions_in_folder(framework::App app, std::string folder) {
  const local_work::PathParts base = local_work::split_path(folder, kHostPathStyle);
  // Named first: g++ 12 mishandles a lambda with captures inside a co_await expression.
  auto inside = [base](const std::string& root) {
    return local_work::starts_with(local_work::split_path(root, kHostPathStyle), base);
  };
  co_await stop_where(std::move(app), std::move(inside));
}

}  // namespace tellune::agents
