# Every target of the project builds with these warnings, as errors.
add_library(tamblin_warnings INTERFACE)
target_compile_options(tamblin_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
# The project's compiler (GCC) builds warning-free; the fuzzers' clang may word things
# differently and only warns.
if(TAMBLIN_WERROR)
  target_compile_options(tamblin_warnings INTERFACE -Werror)
endif()
# GCC 12 at -O2/-O3 reports std::string concatenation as overlapping memcpy (GCC bug
# 105329, a false positive inside libstdc++).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tamblin_warnings INTERFACE -Wno-restrict)
endif()
# GCC 12 at -O3 (the release build of the benchmarks) also reports copies into vectors
# sized at run time as out of bounds or over-reads (GCC bugs 105651, 106199). The builds at
# -O2 (asan, tsan) keep these warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND CMAKE_BUILD_TYPE STREQUAL "Release")
  target_compile_options(tamblin_warnings INTERFACE -Wno-array-bounds -Wno-stringop-overread
                                                    -Wno-stringop-overflow)
endif()
