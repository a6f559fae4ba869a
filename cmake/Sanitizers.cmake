# Builds instrumented for checking: TARNWICK_SANITIZE names the sanitizers for the whole tree
# ("address,undefined"), and TARNWICK_FUZZ adds libFuzzer's coverage so that tests/fuzz links its
# targets against libFuzzer (clang only). Both are off in an ordinary build.
include_guard(GLOBAL)
set(TARNWICK_SANITIZE "" CACHE STRING "sanitizers for the whole tree, e.g. address,undefined")
option(TARNWICK_FUZZ "build the fuzz targets against libFuzzer (clang)" OFF)

if(TARNWICK_SANITIZE)
  add_compile_options(-fsanitize=${TARNWICK_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TARNWICK_SANITIZE})
endif()
if(TARNWICK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARNWICK_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
