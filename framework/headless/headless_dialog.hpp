#pragma once

// Dialogs without a screen: each request is recorded (kind, title, text, buttons, proposed
// name) and answered from a script of answers given in advance, in order. A notice's or a
// consent's answer is a button's text; a folder or save answer is a path. A request with no
// scripted answer left, or an answer that names none of its buttons, is answered as closed.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/dialog.hpp"

namespace tellune::framework {

struct DialogRecord {
  std::string type{};  // "message" (a notice or a consent), "folder" or "save"
  std::string title{};
  std::string text{};
  std::string kind{};  // "info" or "warning" for messages, empty otherwise
  std::vector<std::string> buttons{};
  // A consent's refusing button (its other button is guarded, see ConsentDialog); none for a
  // notice.
  std::optional<std::string> refuse_button{};
  std::string proposed_name{};
  std::optional<std::string> answer{};

  // The record as one JSON object text.
  std::string to_json() const;
};

class HeadlessDialogs final : public DialogBackend {
 public:
  // How an answer reaches the main thread; by default it is given at once.
  using Post = std::function<void(std::function<void()>)>;
  explicit HeadlessDialogs(Post post = {});

  void script(std::string answer);

  void show_notice(NoticeDialog dialog) override;
  void ask_consent(ConsentDialog dialog, MessageAnswer answer) override;
  void pick_folder(FolderDialog dialog, PathAnswer answer) override;
  void save_file(SaveDialog dialog, PathAnswer answer) override;

  std::vector<DialogRecord> records() const;

 private:
  std::optional<std::string> next_answer();
  void answer_message(DialogRecord entry, MessageAnswer answer);
  void deliver(std::function<void()> call);
  void record(DialogRecord record);

  Post post_;
  mutable std::mutex mutex_;
  std::deque<std::string> script_;
  std::vector<DialogRecord> records_;
};

}  // namespace tellune::framework
