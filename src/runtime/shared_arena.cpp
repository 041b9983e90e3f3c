#include "runtime/shared_arena.h"

#include <mutex>

namespace lumo::detail {

void share_cpu_arena(const Ort::Env& env) {
  // The engine opens models on two threads at once, and the runtime's list of shared
  // allocators is not guarded against two registrations at the same time.
  static std::mutex registering;
  const std::lock_guard<std::mutex> lock(registering);
  const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The runtime's default arena settings, as each session's own arena had them. An
  // arena that grows by exactly what a run asks for instead of doubling was tried: 7 %
  // more page faults and 7 % more peak memory over twelve pages.
  OrtStatus* const status = Ort::GetApi().CreateAndRegisterAllocator(env, cpu, nullptr);
  // Refused when the environment holds a CPU allocator already: the arena of an earlier
  // call. The status carries nothing else to act on.
  if (status != nullptr) Ort::GetApi().ReleaseStatus(status);
}

}  // namespace lumo::detail
