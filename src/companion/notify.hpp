#pragma once

// Desktop notifications the console asks for: an inbox notice opens its console page when
// clicked; an approval notice also carries approve and reject buttons, whose answer goes back
// to the console as "desktop:approval". The last shown notifications are remembered for the
// run, so that a click can find what it refers to.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/plugins/notification.hpp"

namespace tellune::companion {

struct InboxNotice {
  std::string title;
  std::string body;
  // The console page the notice opens.
  std::string path;
};
BOOST_DESCRIBE_STRUCT(InboxNotice, (), (title, body, path))
TELLUNE_JSON_RECORD(InboxNotice, .tag = "inbox")

struct ApprovalNotice {
  std::string title;
  std::string body;
  std::string path;
  // The approval request on the server.
  std::string approval_id;
  std::string approve_label;
  std::string reject_label;
};
BOOST_DESCRIBE_STRUCT(ApprovalNotice, (),
                      (title, body, path, approval_id, approve_label, reject_label))
TELLUNE_JSON_RECORD(ApprovalNotice, .tag = "approval")

using Notice = std::variant<InboxNotice, ApprovalNotice>;
TELLUNE_JSON_VARIANT(Notice, "kind")

// What a shown notification refers to: its page, and for an approval the request.
struct NoticeTarget {
  std::string path;
  std::optional<std::string> approval_id;
};

// The shown notifications the application still answers for, newest last.
struct Delivered {
  // At most this many are remembered; a new one drops the oldest.
  static constexpr std::size_t kRemembered = 100;
  std::deque<std::pair<std::int32_t, NoticeTarget>> shown;
};

// The notification ids, counted from 1 for the run and wrapping at the end of the range. It is
// managed through a shared pointer and counts outside any lock.
struct NoticeCounter {
  std::atomic<std::int32_t> last{0};
};

// Remembers `target` under a new notification id and gives the id; with the record's lock
// poisoned the id is given all the same and the target is not remembered.
std::int32_t record_delivery(const framework::App& app, NoticeTarget target);

// The IPC command `notify`: checks the notice's console path, cuts its texts to 500 characters
// and hands it to the notification server; an approval's buttons only where the server offers
// them, and none while an agent holds screen control (a click then opens the console page,
// where the person approves). Answers once the server took it, or with
// framework::kNoAnswerInTime past the plugin's bound: a task, since the window loop never waits
// on the server.
boost::asio::awaitable<Result<void>> show_notice(framework::App app, Notice notice);

// A click on a shown notification ("tap") or on one of its buttons ("approve", "reject"), on
// the main thread; "approve" while an agent holds screen control only opens the console page.
// Failures go to standard error; nothing is retried.
void on_notice_action(const framework::App& app, const framework::NotificationEvent& event);

// Adds on_notice_action to the notification server's listeners, once per run; nothing where
// notifications are unavailable.
void listen_notice_actions(const framework::App& app);

}  // namespace tellune::companion
