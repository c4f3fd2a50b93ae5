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

# Aggregates that let a preset build only what it runs: the thread-sanitizer
# run needs the concurrency tests (and the programs they start); `fuzzers`
# holds the libFuzzer targets.
add_custom_target(tsan_tests)
add_custom_target(fuzzers)

# The fuzz targets live in the clang build with the address and
# undefined-behaviour sanitizers, beside the tests. Every object file gets the
# fuzzer's coverage counters, so the fuzzer sees which branches of the
# libraries an input reached and not only those of the target's own source.
if(QUARN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUARN_FUZZ needs clang (libFuzzer); use the asan-ubsan preset")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# A build that runs only the "unsanitized" tests (the full run's GCC build:
# the sanitizer build runs every other test) still compiles every library,
# program and benchmark, but not the other tests.
option(QUARN_ALL_TESTS "Build every test executable by default, not only those labelled unsanitized" ON)
function(quarn_build_test_by_default name labels)
  if(NOT QUARN_ALL_TESTS AND NOT "unsanitized" IN_LIST labels)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# quarn_library(<name> SOURCES ... [LIBS ...] [PRIVATE_LIBS ...])
# Headers are included by their path from the repository root.
function(quarn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE quarn_warnings ${ARG_PRIVATE_LIBS})
endfunction()

# quarn_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# LABELS "concurrency" puts the test into the thread-sanitizer run (and its
# executable into tsan_tests); "unsanitized" marks tests that cannot run under
# a sanitizer (and skip there), which the build without one runs. One label
# per test: the test discovery cannot pass a list of them on.
function(quarn_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  quarn_build_test_by_default(${name} "${ARG_LABELS}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quarn_test_main quarn_warnings)
  set(properties TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if("concurrency" IN_LIST ARG_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# quarn_test_programs(<target> <MACRO> <program target> [<MACRO> <program target>]...)
# Defines each MACRO, for the target's own sources, as the program's path
# relative to the build folder; tests/support/build_tree.h's builtFile() makes
# it absolute at run time. An absolute path would differ between clones and
# keep the compiler cache from sharing the object. The target depends on the
# programs, so they are built before it.
function(quarn_test_programs target)
  set(pairs ${ARGN})
  list(LENGTH pairs count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "quarn_test_programs(${target}): give <MACRO> <program target> pairs")
  endif()
  while(pairs)
    list(POP_FRONT pairs macro program)
    target_compile_definitions(${target} PRIVATE
      "${macro}=\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,${CMAKE_BINARY_DIR}>\"")
    add_dependencies(${target} ${program})
  endwhile()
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
  add_dependencies(fuzzers ${name})
endfunction()

# quarn_embed_property_lists(<target> [INFO <Info.plist>] [LAUNCHD <launchd plist>])
# Builds the files into the executable's sections "__info_plist" and
# "__launchd_plist" (platform/bundle/embedded_property_list.h). The bytes
# become a generated source, so the compiler cache sees them; editing a file
# reconfigures and rebuilds.
function(quarn_embed_property_lists target)
  cmake_parse_arguments(ARG "" "INFO;LAUNCHD" "" ${ARGN})
  set(assembly "")
  foreach(kind INFO LAUNCHD)
    if(NOT ARG_${kind})
      continue()
    endif()
    get_filename_component(file "${ARG_${kind}}" ABSOLUTE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    file(READ "${file}" hex HEX)
    string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE ",$" "" bytes "${bytes}")
    string(TOLOWER "__${kind}_plist" section)
    string(APPEND assembly "asm(\".pushsection ${section},\\\"a\\\",@progbits\\n\"\n    \".byte ${bytes}\\n\"\n    \".popsection\");\n")
  endforeach()
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_property_lists.cpp")
  file(GENERATE OUTPUT "${source}" CONTENT "// Generated by quarn_embed_property_lists().\n${assembly}")
  target_sources(${target} PRIVATE "${source}")
endfunction()
