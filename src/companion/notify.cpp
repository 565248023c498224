#include "src/companion/notify.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/async/oneshot.hpp"
#include "base/text.hpp"
#include "src/app/navigation.hpp"
#include "src/app/plugins.hpp"
#include "src/screen/screen_control.hpp"

namespace tellune::companion {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kShownCharacters = 500;
constexpr char kApprovalType[] = "approval";

std::string cut(std::string_view text) {
  const std::u32string characters = code_points(text);
  if (characters.size() <= kShownCharacters)
    return std::string(text);
  return to_utf8(std::u32string_view(characters).substr(0, kShownCharacters));
}

std::int32_t next_id(const framework::App& app) {
  const std::shared_ptr<NoticeCounter> counter =
      *app.state<std::shared_ptr<NoticeCounter>>().lock_ignoring_poison();
  return counter->last.fetch_add(1) + 1;
}

// Answered once the server took the notification, or past the plugin's bound; the command
// waits for that as a task, never on the window loop.
asio::awaitable<Result<void>> show(const framework::App& app, NoticeTarget target,
                                   std::string_view title, std::string_view body,
                                   std::optional<std::string> action_type) {
  framework::Notification notification{.id = record_delivery(app, std::move(target)),
                                       .title = cut(title),
                                       .body = cut(body),
                                       .action_type = std::move(action_type)};
  std::pair<async::OneshotSender<Result<void>>, async::OneshotReceiver<Result<void>>> answer =
      async::oneshot<Result<void>>();
  app::plugins_of(app).notifications->show(
      std::move(notification), [sender = std::move(answer.first)](Result<void> shown) mutable {
        std::move(sender).send(std::move(shown));
      });
  std::optional<Result<void>> shown = co_await answer.second.receive();
  if (!shown)
    co_return fail(framework::kNoAnswerInTime);
  co_return std::move(*shown);
}

std::optional<NoticeTarget> find_target(const framework::App& app, std::int32_t id) {
  auto guard = app.state<Delivered>().lock();
  if (!guard)
    return std::nullopt;
  const auto found =
      std::ranges::find((*guard)->shown, id, [](const auto& delivered) { return delivered.first; });
  if (found == (*guard)->shown.end())
    return std::nullopt;
  return found->second;
}

// While an agent may drive the mouse, a button of a notification could be pressed by the agent
// as easily as by the person: the approving one then only opens the console page, where the
// person approves (a notification server may keep a notification up for good, so holding the
// agent off while one is shown could hold it off for good).
bool agent_holds_screen(const framework::App& app) {
  return app.try_state<screen::ScreenState>() != nullptr && screen::screen_grant_active(app);
}

Result<void> act(const framework::App& app, const NoticeTarget& target, std::string_view action) {
  if (action == framework::kTapAction || (action == "approve" && agent_holds_screen(app)))
    return app::navigate_main(app, target.path);
  if (target.approval_id && (action == "approve" || action == "reject")) {
    app.emit_to("main", "desktop:approval",
                boost::json::object{{"approval_id", *target.approval_id},
                                    {"approved", action == "approve"}});
  }
  return {};
}

}  // namespace

std::int32_t record_delivery(const framework::App& app, NoticeTarget target) {
  const std::int32_t id = next_id(app);
  auto guard = app.state<Delivered>().lock();
  if (!guard)
    return id;
  std::deque<std::pair<std::int32_t, NoticeTarget>>& shown = (*guard)->shown;
  if (shown.size() == Delivered::kRemembered)
    shown.pop_front();
  shown.emplace_back(id, std::move(target));
  return id;
}

asio::awaitable<Result<void>> show_notice(framework::App app, Notice notice) {
  const std::string& path =
      std::visit([](const auto& n) -> const std::string& { return n.path; }, notice);
  if (!app::is_console_path(path))
    co_return fail(app::not_a_console_page(path));
  const app::Plugins& plugins = app::plugins_of(app);
  if (!plugins.notifications)
    co_return fail(plugins.notifications_error);

  // Each target is named before its co_await, where g++ 12 would destroy a braced temporary
  // twice.
  if (const auto* inbox = std::get_if<InboxNotice>(&notice)) {
    NoticeTarget page{inbox->path, std::nullopt};
    co_return co_await show(app, std::move(page), inbox->title, inbox->body, std::nullopt);
  }
  const auto& approval = std::get<ApprovalNotice>(notice);
  NoticeTarget request{approval.path, approval.approval_id};
  if (agent_holds_screen(app))
    co_return co_await show(app, std::move(request), approval.title, approval.body, std::nullopt);
  plugins.notifications->register_action_type(
      {kApprovalType,
       {{"approve", cut(approval.approve_label)}, {"reject", cut(approval.reject_label)}}});
  co_return co_await show(app, std::move(request), approval.title, approval.body, kApprovalType);
}

void on_notice_action(const framework::App& app, const framework::NotificationEvent& event) {
  const std::optional<NoticeTarget> target = find_target(app, event.notification_id);
  if (!target)
    return;
  if (const Result<void> done = act(app, *target, event.action_id); !done) {
    const std::string line = "notification: " + done.error().message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

void listen_notice_actions(const framework::App& app) {
  const std::shared_ptr<framework::Notifications>& notifications =
      app::plugins_of(app).notifications;
  if (!notifications)
    return;
  // Heard on the plugin's thread; carried out on the main thread, as the windows' events are.
  notifications->add_listener([weak = app.weak()](const framework::NotificationEvent& event) {
    if (const std::optional<framework::App> app = weak.lock())
      app->run_on_main([app = *app, event] { on_notice_action(app, event); });
  });
}

}  // namespace tellune::companion
