# Provides the imported target lumo::onnxruntime.
#
# 1. LUMO_ONNXRUNTIME_ROOT, when it holds include/onnxruntime/onnxruntime_cxx_api.h and
#    lib/libonnxruntime.so (the project-local install made by scripts/install_deps.sh, or
#    an official release archive unpacked anywhere; its headers may also sit directly in
#    include/).
# 2. Otherwise find_package(onnxruntime), as installed by Debian 13's libonnxruntime-dev.
#
# Either way the runtime must offer C API version 21 (release 1.21 or later); this is
# checked by compiling and running a small program against it.
set(_ort_root "${LUMO_ONNXRUNTIME_ROOT}")
find_path(LUMO_ORT_INCLUDE_DIR onnxruntime_cxx_api.h
          PATHS "${_ort_root}/include/onnxruntime" "${_ort_root}/include" NO_DEFAULT_PATH)
find_library(LUMO_ORT_LIBRARY onnxruntime PATHS "${_ort_root}/lib" "${_ort_root}/lib64"
             NO_DEFAULT_PATH)

if(LUMO_ORT_INCLUDE_DIR AND LUMO_ORT_LIBRARY)
  add_library(lumo::onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(lumo::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${LUMO_ORT_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${LUMO_ORT_INCLUDE_DIR}")
  get_filename_component(LUMO_ORT_LIBRARY_DIR "${LUMO_ORT_LIBRARY}" DIRECTORY)
  message(STATUS "ONNX Runtime: ${LUMO_ORT_LIBRARY}")
else()
  find_package(onnxruntime CONFIG)
  if(NOT onnxruntime_FOUND)
    message(FATAL_ERROR
      "ONNX Runtime not found: run scripts/install_deps.sh, or set LUMO_ONNXRUNTIME_ROOT to an "
      "install prefix, or install a package that provides find_package(onnxruntime).")
  endif()
  add_library(lumo::onnxruntime INTERFACE IMPORTED GLOBAL)
  target_link_libraries(lumo::onnxruntime INTERFACE onnxruntime::onnxruntime)
  # Debian's config puts the headers under include/onnxruntime; our sources include
  # <onnxruntime_cxx_api.h> directly.
  get_target_property(_ort_inc onnxruntime::onnxruntime INTERFACE_INCLUDE_DIRECTORIES)
  foreach(_dir IN LISTS _ort_inc)
    if(EXISTS "${_dir}/onnxruntime/onnxruntime_cxx_api.h")
      target_include_directories(lumo::onnxruntime INTERFACE "${_dir}/onnxruntime")
    endif()
  endforeach()
  message(STATUS "ONNX Runtime: find_package(onnxruntime) ${onnxruntime_VERSION}")
endif()

# Version check: compile, link and run a program that asks the runtime for API 21.
set(_probe_dir "${CMAKE_BINARY_DIR}/ort_version_probe")
file(WRITE "${_probe_dir}/probe.cpp" [=[
#include <cstdio>
#include <onnxruntime_c_api.h>
int main() {
  const OrtApiBase* base = OrtGetApiBase();
  std::printf("%s", base->GetVersionString());
  return base->GetApi(21) != nullptr ? 0 : 1;
}
]=])
get_target_property(_probe_inc lumo::onnxruntime INTERFACE_INCLUDE_DIRECTORIES)
try_run(_ort_run_result _ort_compile_result "${_probe_dir}" "${_probe_dir}/probe.cpp"
        CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${_probe_inc}"
        LINK_LIBRARIES lumo::onnxruntime
        LINK_OPTIONS "-Wl,-rpath,${LUMO_ORT_LIBRARY_DIR}"
        COMPILE_OUTPUT_VARIABLE _ort_compile_output
        RUN_OUTPUT_VARIABLE LUMO_ORT_VERSION)
if(NOT _ort_compile_result)
  message(FATAL_ERROR "Cannot build against ONNX Runtime:\n${_ort_compile_output}")
endif()
if(NOT _ort_run_result EQUAL 0)
  message(FATAL_ERROR "ONNX Runtime ${LUMO_ORT_VERSION} does not offer C API version 21 (needs 1.21 or later)")
endif()
message(STATUS "ONNX Runtime version: ${LUMO_ORT_VERSION} (C API 21 available)")
