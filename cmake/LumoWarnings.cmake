# Warnings are errors in our own targets; sanitizers on request.
function(lumo_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(LUMO_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
  # Coverage for libFuzzer in every target of ours; the fuzz targets add the driver.
  if(LUMO_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
