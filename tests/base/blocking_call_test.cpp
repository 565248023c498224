// Threads that may not wait, and the calls that may: the window loop's thread says so for as
// long as it runs its loop, and a settings write or a keychain call made there ends a debug
// build at once instead of freezing the windows now and then.

#include "base/async/blocking_call.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>

namespace tellune::async {
namespace {

TEST(BlockingCall, AScopeForbidsWaitingOnItsOwnThreadOnlyAndOnlyWhileItLives) {
  EXPECT_TRUE(blocking_allowed());
  {
    const ScopedDisallowBlocking loop;
    EXPECT_FALSE(blocking_allowed());
    EXPECT_TRUE(std::async(std::launch::async, blocking_allowed).get());
    {
      const ScopedDisallowBlocking nested;
      EXPECT_FALSE(blocking_allowed());
    }
    EXPECT_FALSE(blocking_allowed());
  }
  EXPECT_TRUE(blocking_allowed());
  // Allowed where it may wait: nothing happens.
  assert_blocking_allowed("A settings write");
}

TEST(BlockingCall, AWaitKeptOnTheLoopIsAllowedForItsScopeOnly) {
  const ScopedDisallowBlocking loop;
  {
    const ScopedAllowBlocking kept;
    EXPECT_TRUE(blocking_allowed());
    assert_blocking_allowed("A reachability probe");
  }
  EXPECT_FALSE(blocking_allowed());
}

TEST(BlockingCallDeathTest, AWaitOnAThreadThatMayNotWaitEndsTheProcessNamingTheCall) {
#ifdef NDEBUG
  GTEST_SKIP() << "only debug builds check where calls wait";
#endif
  EXPECT_DEATH(
      {
        const ScopedDisallowBlocking loop;
        assert_blocking_allowed("A keychain call");
      },
      "A keychain call waited on a thread that must not wait \\(.*blocking_call_test.cpp:");
}

}  // namespace
}  // namespace tellune::async
