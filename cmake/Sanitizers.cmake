# TAMBLIN_SANITIZE=address gives ASan with UBSan, =thread gives TSan, =fuzzer builds every
# library for libFuzzer harnesses (clang) with ASan and UBSan.
if(TAMBLIN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TAMBLIN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(TAMBLIN_SANITIZE STREQUAL "fuzzer")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT TAMBLIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAMBLIN_SANITIZE must be address, thread, fuzzer or empty")
endif()
# GCC's flow analysis over sanitizer instrumentation reports uninitialised reads inside
# libstdc++ (std::regex's std::function members) that the plain build does not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT TAMBLIN_SANITIZE STREQUAL "")
  add_compile_options(-Wno-maybe-uninitialized)
endif()
