#pragma once

// Scripted dialog answers that wait until the test lets them go, so that a test can act while
// a dialog is open. A dialog is recorded before its answer is posted: a test that must release
// a held answer waits for `holds_one`, not for the record.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/headless/headless_dialog.hpp"

namespace tellune::testing {

class HeldAnswers {
 public:
  explicit HeldAnswers(bool holding = false);

  // What the headless dialogs post their answers through.
  framework::HeadlessDialogs::Post post() const;

  // Answers posted from now on wait.
  void hold();
  bool holds_one() const;
  // Stops holding and gives the answers held so far; false when none was held.
  bool release();

 private:
  struct State {
    std::mutex mutex;
    bool holding = false;
    std::vector<std::function<void()>> answers;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tellune::testing
