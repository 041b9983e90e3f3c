// Parallel runs: every task once, failures carried to the caller, the caller's own check.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lumo/detail/threads.h"

namespace {

using lumo::detail::balanced_batch_size;
using lumo::detail::run_parallel;

// Zero workers and more workers than tasks are both valid calls, and a count of zero must return
// without running anything.
TEST(RunParallel, EveryTaskRunsOnceWhateverTheWorkers) {
  for (std::size_t workers : {0u, 1u, 2u, 7u, 64u}) {
    for (std::size_t count : {0u, 1u, 5u, 100u}) {
      std::vector<std::atomic<int>> runs(count);
      // at() throws for an index outside the range, so a stray task number is reported instead of
      // writing past the counters.
      run_parallel(count, workers, [&](std::size_t i) { ++runs.at(i); });
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(runs[i].load(), 1) << "task " << i << " of " << count << ", " << workers;
      }
    }
  }
}

TEST(RunParallel, TasksGoAtOnceOnSeveralThreads) {
  // Two tasks that each wait for the other to have started can only finish side by side.
  std::atomic<int> started{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  run_parallel(2, 2, [&](std::size_t) {
    {
      // The lock covers only the insertion. Held during the wait below, it would keep the second
      // task from reaching the increment, and both would run into the time limit.
      const std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    ++started;
    // Bounded, so that a machine that ran both on one thread fails instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (started.load() < 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
  });
  // Reading the set without the lock relies on run_parallel having finished both tasks before it
  // returns.
  EXPECT_EQ(threads.size(), 2u);
}

TEST(RunParallel, AFailureReachesTheCallerAndNoTaskStartsAfterIt) {
  // The first exception of a process is slow to unwind (the unwinder first reads the
  // tables of every loaded library): thrown and caught here, it is out of the way. The
  // tasks take a little time of their own, so that the throw's way to the pool's catch
  // is short beside them: with tasks of no time at all, a preempted thrower let the other
  // workers run the remaining 989 in that window.
  try {
    throw std::runtime_error("warm-up");
  } catch (const std::runtime_error&) {
  }
  for (std::size_t workers : {1u, 3u}) {
    std::atomic<int> after{0};
    std::atomic<bool> thrown{false};
    EXPECT_THROW(run_parallel(1000, workers,
                              [&](std::size_t i) {
                                if (thrown) ++after;
                                if (i == 10) {
                                  thrown = true;
                                  throw std::runtime_error("task 10");
                                }
                                std::this_thread::sleep_for(std::chrono::microseconds(200));
                              }),
                 std::runtime_error);
    // Tasks already going when it was thrown may finish; at most one per other worker
    // was taken after it.
    EXPECT_LE(after.load(), static_cast<int>(workers) - 1) << workers;
  }
}

TEST(RunParallel, TheCheckRunsOnTheCallingThreadOnlyAndCanStopTheCall) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> checks{0};
  std::atomic<int> off_caller{0};
  // The last argument is the check. Fifty tasks of at least 200 microseconds on four workers take
  // 2.6 ms or more, which leaves the caller time to run it.
  run_parallel(
      50, 4, [](std::size_t) { std::this_thread::sleep_for(std::chrono::microseconds(200)); },
      [&] {
        ++checks;
        if (std::this_thread::get_id() != caller) ++off_caller;
      });
  EXPECT_GE(checks.load(), 1);
  EXPECT_EQ(off_caller.load(), 0);

  std::atomic<int> tasks{0};
  EXPECT_THROW(run_parallel(
                   50, 1, [&](std::size_t) { ++tasks; },
                   [&] {
                     // The test is for equality, so with one worker the check has to run between
                     // consecutive tasks; a check made less often could step over 3 and never
                     // throw.
                     if (tasks.load() == 3) throw std::runtime_error("stop");
                   }),
               std::runtime_error);
  EXPECT_EQ(tasks.load(), 3);
}

TEST(BalancedBatchSize, FewestBatchesThatShareEvenly) {
  struct Case {
    std::size_t count, largest, workers, expected;
  };
  const Case cases[] = {
      {0, 16, 2, 0},   {1, 16, 2, 1},   {20, 16, 1, 10},  // two batches of 10, not 16 and 4
      {20, 16, 2, 10}, {40, 16, 1, 14}, {40, 16, 2, 10},  // 3 batches; 4 for two workers
      {16, 16, 1, 16}, {16, 16, 2, 8},  {3, 16, 8, 1},    // more workers than items
      {5, 0, 1, 1},
  };
  // For 40 items of at most 16, one worker needs 3 batches, and 40 / 3 rounds up to 14. Two
  // workers raise that to 4 batches of 10, so neither sits idle in the last round. A largest size
  // of 0 counts as 1.
  for (const Case& c : cases) {
    EXPECT_EQ(balanced_batch_size(c.count, c.largest, c.workers), c.expected)
        << c.count << " items, batches of at most " << c.largest << ", " << c.workers << " workers";
  }
}

TEST(UsableProcessors, CountsTheAffinityMask) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // Process id 0 means the calling thread, whose mask may allow fewer processors than the machine
  // has.
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  EXPECT_EQ(lumo::detail::usable_processors(), static_cast<std::size_t>(CPU_COUNT(&mask)));
  const lumo::detail::SessionThreads large = lumo::detail::large_run_threads(4);
  const lumo::detail::SessionThreads small = lumo::detail::small_run_threads(4);
  // The same budget of 4 is spent in two ways: one run with 4 threads inside it, or 4 runs side by
  // side with one thread each.
  EXPECT_EQ(large.intra_op_threads, 4);
  EXPECT_EQ(large.parallel_runs, 1u);
  EXPECT_EQ(small.intra_op_threads, 1);
  EXPECT_EQ(small.parallel_runs, 4u);
  // Requests are clamped to between 1 and 256, so 100000 becomes 256 and 0 becomes 1.
  EXPECT_EQ(lumo::detail::large_run_threads(100000).intra_op_threads, 256);
  EXPECT_EQ(lumo::detail::small_run_threads(100000).parallel_runs, 256u);
  EXPECT_EQ(lumo::detail::large_run_threads(0).intra_op_threads, 1);
}

}  // namespace
