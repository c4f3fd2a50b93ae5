# Shared build rules: warnings on our own code, sanitizers for every target,
# and one-line helpers for libraries, tests, benchmarks and fuzz targets.

if(QUARN_SANITIZE STREQUAL "asan-ubsan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUARN_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUARN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUARN_SANITIZE must be empty, asan-ubsan or tsan, not '${QUARN_SANITIZE}'")
endif()

add_library(quarn_warnings INTERFACE)
target_compile_options(quarn_warnings INTERFACE -Wall -Wextra -Werror)
# GCC 12 reports a false -Wrestrict inside libstdc++'s string concatenation
# when optimising (GCC bug 105329); it is fixed in later releases.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(quarn_warnings INTERFACE -Wno-restrict)
endif()

# quarn_library(<name> SOURCES ... [LIBS ...] [PRIVATE_LIBS ...])
# Headers are included by their path from the repository root.
function(quarn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE quarn_warnings ${ARG_PRIVATE_LIBS})
endfunction()

# quarn_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# LABELS "concurrency" puts the test into the thread-sanitizer run.
function(quarn_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quarn_test_main quarn_warnings)
  set(properties TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# quarn_program(<name> SOURCES ... [LIBS ...])
function(quarn_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quarn_warnings)
endfunction()

# quarn_benchmark(<name> SOURCES ... [LIBS ...])
function(quarn_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark quarn_warnings)
endfunction()

# quarn_fuzzer(<name> SOURCES ... [LIBS ...]); built only with clang and QUARN_FUZZ.
function(quarn_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quarn_warnings)
endfunction()
