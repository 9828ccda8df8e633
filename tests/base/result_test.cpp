/*
 * Exercises three base helpers: passing an error up through nested calls, a lock around a value
 * that refuses service once an exception has escaped while it was held, and comparing paths. The
 * small functions at the top give TRY a chain to work on, with failures starting in half.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/guarded.hpp"
#include "base/paths.hpp"
#include "base/result.hpp"

namespace corvinex {
namespace {

Result<int> half(int v) {
  if (v % 2) return fail("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  int h = TRY(half(v));
  // quarter(6) fails here, not above: the first half gives 3, which is odd.
  return TRY(half(h));
}

Result<void> check_even(int v) {
  // The value is dropped; what counts is that a Result<int> failure leaves through a Result<void>.
  TRY(half(v));
  return ok();
}

TEST(Result, TryPassesValuesAndReturnsFirstMessage) {
  EXPECT_EQ(*quarter(8), 2);
  auto odd = quarter(6);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error(), "odd");
  EXPECT_TRUE(check_even(4).ok());
  EXPECT_EQ(check_even(3).error(), "odd");
}

TEST(Guarded, ThrowWhileHoldingPoisonsWithFixedMessage) {
  Guarded<int> state("Terminal state unavailable", 1);
  {
    auto guard = state.lock();
    ASSERT_TRUE(guard.ok());
    **guard = 2;
  }
  // The guard is destroyed while the exception unwinds, which is what poisons the state; the macro
  // then catches it so the test can go on.
  EXPECT_THROW(
      {
        auto guard = state.lock();
        **guard = 3;
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  auto after = state.lock();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "Terminal state unavailable");
}

TEST(Guarded, ThrowOutsideTheLockDoesNotPoison) {
  Guarded<int> state("Grant store unavailable", 0);
  try {
    auto guard = state.lock();
    std::thread([&] { EXPECT_TRUE(true); }).join();
  } catch (...) {
  }
  try {
    throw std::runtime_error("unrelated");
  } catch (...) {
    auto guard = state.lock();  // taken while an exception is in flight, released normally
    EXPECT_TRUE(guard.ok());
  }
  EXPECT_TRUE(state.lock().ok());
}

TEST(Guarded, TryLockNeverWaits) {
  Guarded<int> state("Installed CLI lookup unavailable", 0);
  {
    auto held = state.lock();
    // The attempt comes from a second thread, and join() ends it before the lock is released.
    std::thread([&] { EXPECT_FALSE(state.try_lock().has_value()); }).join();
  }
  EXPECT_TRUE(state.try_lock().has_value());
  try {
    auto guard = state.lock();
    throw std::runtime_error("boom");
  } catch (...) {
  }
  // Nobody holds the lock now, so the empty result comes from the poisoning.
  EXPECT_FALSE(state.try_lock().has_value());
}

// "/a/bc" begins with the text "/a/b" but is outside it, since "bc" is another component; the root
// counts as inside itself.
TEST(Paths, InsideComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  } cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"/a/b/", "/a/b", true},  {"/a/./b/c", "/a/b", true},
      {"/a/x/../b", "/a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::inside(c.path, c.root), c.inside) << c.path << " in " << c.root;
  EXPECT_TRUE(paths::same("/a/b/", "/a/b"));
  EXPECT_FALSE(paths::same("/a/b", "/a/B"));
}

}  // namespace
}  // namespace corvinex
