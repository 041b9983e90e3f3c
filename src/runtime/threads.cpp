/*
 * Decides how many threads and what batch size to use, and runs indexed tasks across threads. In
 * run_parallel the calling thread works beside its helpers, all drawing indices from one atomic
 * counter, and the call returns only after every helper has been joined.
 */
#include "lumo/detail/threads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace lumo::detail {

std::size_t usable_processors() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // Reached when the affinity mask cannot be read; hardware_concurrency may return 0, hence the
  // minimum of 1.
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

namespace {
// More threads than this only cost memory (each run holds its own tensors) and start-up.
constexpr std::size_t kMostThreads = 256;
}  // namespace

SessionThreads large_run_threads(std::size_t threads) {
  return {static_cast<int>(std::clamp<std::size_t>(threads, 1, kMostThreads)), 1};
}

SessionThreads small_run_threads(std::size_t threads) {
  return {1, std::clamp<std::size_t>(threads, 1, kMostThreads)};
}

std::size_t balanced_batch_size(std::size_t count, std::size_t largest, std::size_t workers) {
  if (count == 0) return 0;
  largest = std::max<std::size_t>(largest, 1);
  workers = std::max<std::size_t>(workers, 1);
  const std::size_t fewest = (count + largest - 1) / largest;
  // Rounds the number of batches up to a multiple of the workers, so that none idles in the last
  // round, but never above one batch per item. For 13 items, at most 6 per batch and 2 workers, 3
  // batches become 4, and the size is 4.
  const std::size_t batches = std::min(count, (fewest + workers - 1) / workers * workers);
  return (count + batches - 1) / batches;
}

void run_parallel(std::size_t count, std::size_t workers,
                  const std::function<void(std::size_t)>& task,
                  const std::function<void()>& before_each_on_caller) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_error;
  std::mutex error_mutex;
  const auto work = [&](bool on_caller) {
    while (!failed.load()) {
      // Looks before claiming, so that the caller's hook is normally skipped once no tasks remain.
      // The check after fetch_add is still needed, because another thread may take the last index
      // in between.
      if (next.load() >= count) return;
      try {
        if (on_caller && before_each_on_caller) before_each_on_caller();
        const std::size_t index = next.fetch_add(1);
        if (index >= count) return;
        task(index);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(error_mutex);
        if (!first_error) first_error = std::current_exception();
        // Stops threads from claiming further tasks; those already running finish, and later
        // errors are dropped.
        failed = true;
      }
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(std::max<std::size_t>(workers, 1), count);
  for (std::size_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(work, false);
    } catch (const std::system_error&) {
      break;  // the threads started so far and this one share the tasks
    }
  }
  work(true);
  // Joined before rethrowing, because the helpers use this function's locals by reference and
  // destroying a joinable thread ends the program.
  for (std::thread& helper : helpers) helper.join();
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace lumo::detail
