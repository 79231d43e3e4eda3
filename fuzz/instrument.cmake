# Included by the top CMakeLists.txt with KORA_BUILD_FUZZ, before any target: libFuzzer's
# coverage hooks and both sanitizers on everything compiled, so a finding inside koralib is
# caught where it happens. An undefined-behaviour report stops the program (no recovery), as a
# crash does, so libFuzzer counts it.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "KORA_BUILD_FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}: "
                      "configure with -DCMAKE_CXX_COMPILER=clang++ (make fuzz does)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer -Wno-unknown-warning-option)
add_link_options(-fsanitize=address,undefined)
