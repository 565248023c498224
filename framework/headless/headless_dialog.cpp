#include "framework/headless/headless_dialog.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <utility>

namespace tellune::framework {

std::string DialogRecord::to_json() const {
  boost::json::object out{{"type", type}, {"title", title}};
  if (type == "message") {
    out["text"] = text;
    out["kind"] = kind;
    out["buttons"] = boost::json::value_from(buttons);
    out["refuse_button"] =
        refuse_button ? boost::json::value(*refuse_button) : boost::json::value(nullptr);
  }
  if (type == "save")
    out["proposed_name"] = proposed_name;
  out["answer"] = answer ? boost::json::value(*answer) : boost::json::value(nullptr);
  return boost::json::serialize(out);
}

HeadlessDialogs::HeadlessDialogs(Post post) : post_(std::move(post)) {}

void HeadlessDialogs::script(std::string answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

std::optional<std::string> HeadlessDialogs::next_answer() {
  std::lock_guard lock(mutex_);
  if (script_.empty())
    return std::nullopt;
  std::string answer = std::move(script_.front());
  script_.pop_front();
  return answer;
}

void HeadlessDialogs::record(DialogRecord record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

void HeadlessDialogs::deliver(std::function<void()> call) {
  if (post_)
    post_(std::move(call));
  else
    call();
}

void HeadlessDialogs::answer_message(DialogRecord entry, MessageAnswer answer) {
  auto chosen = next_answer();
  if (chosen && std::ranges::find(entry.buttons, *chosen) == entry.buttons.end())
    chosen.reset();
  entry.answer = chosen;
  record(std::move(entry));
  deliver([answer = std::move(answer), chosen] { answer(chosen); });
}

namespace {

const char* kind_text(MessageKind kind) {
  return kind == MessageKind::kWarning ? "warning" : "info";
}

}  // namespace

void HeadlessDialogs::show_notice(NoticeDialog dialog) {
  answer_message({.type = "message",
                  .title = dialog.title,
                  .text = dialog.text,
                  .kind = kind_text(dialog.kind),
                  .buttons = dialog_buttons(dialog)},
                 [](std::optional<std::string>) {});
}

void HeadlessDialogs::ask_consent(ConsentDialog dialog, MessageAnswer answer) {
  answer_message({.type = "message",
                  .title = dialog.title,
                  .text = dialog.text,
                  .kind = kind_text(dialog.kind),
                  .buttons = dialog_buttons(dialog),
                  .refuse_button = dialog.refuse_button},
                 std::move(answer));
}

void HeadlessDialogs::pick_folder(FolderDialog dialog, PathAnswer answer) {
  auto chosen = next_answer();
  record({.type = "folder", .title = dialog.title, .answer = chosen});
  deliver([answer = std::move(answer), chosen] {
    answer(chosen ? std::optional<std::filesystem::path>(*chosen) : std::nullopt);
  });
}

void HeadlessDialogs::save_file(SaveDialog dialog, PathAnswer answer) {
  auto chosen = next_answer();
  record({.type = "save",
          .title = dialog.title,
          .proposed_name = dialog.proposed_name,
          .answer = chosen});
  deliver([answer = std::move(answer), chosen] {
    answer(chosen ? std::optional<std::filesystem::path>(*chosen) : std::nullopt);
  });
}

std::vector<DialogRecord> HeadlessDialogs::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

}  // namespace tellune::framework
