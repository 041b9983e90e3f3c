// How an engine spends the processors it may use: the detector's one large run is
// spread over all of them by ONNX Runtime, while the many small runs of the classifier
// and the recognisers (a batch of lines, a decoder step) are run side by side, one per
// thread, each single-threaded. Small runs split over threads spend much of their time
// handing work over; whole runs in parallel do not (measured on 2 processors: an int8
// English batch of six 1600-column lines, 4525 ms for 8 runs on one thread, 2977 ms
// with two intra-op threads, 2761 ms as two runs at once; one 320-column line, 124,
// 104 and 63 ms).
#pragma once

#include <cstddef>
#include <functional>

namespace lumo::detail {

// The processors this process may run on (its affinity mask, so `taskset` and
// container limits count), at least 1.
std::size_t usable_processors();

// Thread settings of a model session. intra_op_threads 0 leaves ONNX Runtime's default
// (which counts the machine's cores, whatever the process may use); parallel_runs is
// how many runs the model class may have going at once from threads of its own.
struct SessionThreads {
  int intra_op_threads = 0;
  std::size_t parallel_runs = 1;
};

// Settings for a model whose calls are one large run, and for one whose calls are many
// small runs, on an engine that may use `threads` processors (taken as 1 to 256).
SessionThreads large_run_threads(std::size_t threads);
SessionThreads small_run_threads(std::size_t threads);

// The size of batches that cut `count` items into as few batches of at most `largest`
// as give every one of `workers` threads as many batches (one more or less for the
// last): 0 for no items.
std::size_t balanced_batch_size(std::size_t count, std::size_t largest, std::size_t workers);

// Calls task(0), ..., task(count - 1), on up to `workers` threads at once (the calling
// thread is one of them); each index is taken once, in increasing order of taking.
// before_each_on_caller, when set, is called on the calling thread before each task it
// takes (an interrupt check that only works there, such as Python's signal handlers).
// The first exception a task or that check throws is rethrown here once every thread
// has stopped; no task starts after it. A machine that cannot start a thread runs the
// tasks on fewer.
void run_parallel(std::size_t count, std::size_t workers,
                  const std::function<void(std::size_t)>& task,
                  const std::function<void()>& before_each_on_caller = {});

}  // namespace lumo::detail
