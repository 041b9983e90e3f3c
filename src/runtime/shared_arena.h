// One memory arena for every session of the process, instead of one per session.
//
// Each session of the runtime otherwise keeps an arena of its own, which grows to the
// largest run that session has made and never shrinks. The detector's runs are the
// largest by far (some 120 MB on the sample page, several hundred on a 300-dpi page),
// and the recognisers' runs come just after them: with one arena, they run in the memory
// the detector has just freed instead of mapping more.
#pragma once

#include <onnxruntime_cxx_api.h>

namespace lumo::detail {

// Has the runtime environment of `env` create a CPU arena for sharing, unless it holds
// one already. The runtime keeps a single environment per process while any Ort::Env
// lives, so after the first call this finds the arena in place; it goes with the
// environment, when the last engine does. Sessions opened with
// "session.use_env_allocators" = "1" take their memory from it; should the runtime
// refuse to create it, they keep arenas of their own. Safe to call from several threads.
void share_cpu_arena(const Ort::Env& env);

}  // namespace lumo::detail
