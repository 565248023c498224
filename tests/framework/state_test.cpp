#include "framework/state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tellune::framework {
namespace {

struct Counter {
  int value = 0;
};

TEST(StateRegistry, KeepsTheFirstRegistrationOfAType) {
  StateRegistry states;
  EXPECT_EQ(states.find<Counter>(), nullptr);
  EXPECT_TRUE(states.manage(Counter{1}));
  EXPECT_FALSE(states.manage(Counter{2}));
  EXPECT_EQ(states.get<Counter>().lock().value()->value, 1);
  EXPECT_TRUE(states.manage(std::string("other type")));
  EXPECT_THROW(states.get<double>(), std::logic_error);
}

TEST(Managed, AHolderThatThrowsPoisonsTheLock) {
  Managed<Counter> counter(Counter{});
  try {
    auto guard = counter.lock();
    (*guard)->value = 5;
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  auto again = counter.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kPoisonedLock);
  EXPECT_EQ(counter.lock_ignoring_poison()->value, 5);
}

TEST(Managed, AnOrdinaryReleaseLeavesItClean) {
  Managed<Counter> counter(Counter{});
  { (*counter.lock())->value = 3; }
  EXPECT_FALSE(counter.poisoned());
  EXPECT_EQ((*counter.lock())->value, 3);
}

}  // namespace
}  // namespace tellune::framework
