#include "runtime/shared_arena.h"

#include <mutex>

namespace lumo::detail {

void share_cpu_arena(const Ort::Env& env) {
  // The engine opens models on two threads at once, and the runtime does not document
  // its list of shared allocators as safe against two registrations at the same time.
  static std::mutex registering;
  const std::lock_guard<std::mutex> lock(registering);
  const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The runtime's default arena settings (no cap, each new chunk doubling the arena)
  // but for the first chunk: 128 MB, about the fresh memory that the detector's first
  // run on the sample page (913 x 744 pixels) touched before (31,000 pages). Grown from
  // 1 MB, the arena splits the same run over chunks of 1, 2, 4, ... MB, in which the
  // large tensors do not fit the gaps the small ones leave: the first reading of the
  // sample page touched 8,000 pages more (page faults 40,800 -> 32,800, peak memory
  // 235 -> 203 MB). The chunk is mapped untouched, so a line image costs no more. An
  // arena that grows by exactly what a run asks for instead of doubling had 7 % more
  // page faults over twelve pages.
  constexpr int kFirstChunkBytes = 128 << 20;
  const Ort::ArenaCfg settings(0, -1, kFirstChunkBytes, -1);
  OrtStatus* const status = Ort::GetApi().CreateAndRegisterAllocator(env, cpu, settings);
  // Refused when the environment holds a CPU allocator already: the arena of an earlier
  // call. The status carries nothing else to act on.
  if (status != nullptr) Ort::GetApi().ReleaseStatus(status);
}

}  // namespace lumo::detail
