# Batched compilation for the full test runs (QUARN_UNITY, set by the CI
# presets).
#
# Parsing the standard library, fmt and GoogleTest again takes most of a
# source file's compile time here, so the full runs compile each target's
# sources in batches of QUARN_UNITY_BATCH: one translation unit includes
# several sources. CMake's own unity build names the sources by absolute
# path, which differs in every clone and keeps the compiler cache from
# hitting across clones; these batches name them from the repository root,
# so a batch reads the same everywhere.
#
# A source that cannot share a translation unit with its neighbours is listed
# below (or sets the source property SKIP_UNITY_BUILD_INCLUSION) and is
# compiled on its own: it and another source of its target give file-local
# names alike, or it is a library's `main`, which a program with a `main` of
# its own must be able to leave out when it links the library.

option(QUARN_UNITY "Compile each target's sources in batches" OFF)
set(QUARN_UNITY_BATCH 8 CACHE STRING "Sources per batch when QUARN_UNITY is on")

set(QUARN_UNITY_OWN_UNITS
  tests/support/test_main.cpp
  xpc/xpc_decoder.cpp)

# Called once, after every target is defined.
function(quarn_apply_unity_batches)
  if(NOT QUARN_UNITY)
    return()
  endif()
  set(pending "${PROJECT_SOURCE_DIR}")
  while(pending)
    list(POP_FRONT pending directory)
    get_property(children DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${children})
    get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      _quarn_batch_target(${target} "${directory}")
    endforeach()
  endwhile()
endfunction()

function(_quarn_batch_target target directory)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  set(batched "")
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
      list(APPEND kept "${source}")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${directory}")
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${path}")
    get_source_file_property(skip "${path}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(relative MATCHES "^\\.\\./" OR skip OR relative IN_LIST QUARN_UNITY_OWN_UNITS)
      list(APPEND kept "${source}")
    else()
      list(APPEND batched "${relative}")
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(outputs "")
  set(index 0)
  set(content "")
  set(in_batch 0)
  foreach(relative IN LISTS batched)
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL QUARN_UNITY_BATCH)
      _quarn_write_batch(${target} ${index} "${content}" outputs)
      math(EXPR index "${index} + 1")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    _quarn_write_batch(${target} ${index} "${content}" outputs)
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${outputs})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
  # GCC takes a source included into a batch for a header and warns of every
  # type of its own anonymous namespace used in a template from a header.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(_quarn_write_batch target index content outputs_var)
  set(file "${PROJECT_BINARY_DIR}/batches/${target}_${index}.cpp")
  file(CONFIGURE OUTPUT "${file}" CONTENT "// Generated: a batch of ${target}'s sources.\n${content}" @ONLY)
  set(${outputs_var} ${${outputs_var}} "${file}" PARENT_SCOPE)
endfunction()
