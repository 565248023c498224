#include "tests/support/held_answers.hpp"

#include <utility>

namespace tellune::testing {

HeldAnswers::HeldAnswers(bool holding) {
  state_->holding = holding;
}

framework::HeadlessDialogs::Post HeldAnswers::post() const {
  // The dialogs may outlive the fixture that holds their answers.
  return [state = state_](std::function<void()> answer) {
    std::unique_lock lock(state->mutex);
    if (state->holding) {
      state->answers.push_back(std::move(answer));
      return;
    }
    lock.unlock();
    answer();
  };
}

void HeldAnswers::hold() {
  std::lock_guard lock(state_->mutex);
  state_->holding = true;
}

bool HeldAnswers::holds_one() const {
  std::lock_guard lock(state_->mutex);
  return !state_->answers.empty();
}

bool HeldAnswers::release() {
  std::vector<std::function<void()>> answers;
  {
    std::lock_guard lock(state_->mutex);
    state_->holding = false;
    answers.swap(state_->answers);
  }
  for (auto& answer : answers)
    answer();
  return !answers.empty();
}

}  // namespace tellune::testing
