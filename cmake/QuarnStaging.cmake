# The staged system root: a complete root of the platform in the build tree,
# ${CMAKE_BINARY_DIR}/root (point QUARN_SYSTEM_ROOT at it), filled by the
# target `stage_root` with the deliverables in their bundle layout, the
# stand-in tools, the launch daemon property lists and a development signing
# anchor. Nothing is staged by the default build: `stage_root` runs when a test
# that needs the root (quarn_uses_staged_root) or the demo asks for it, and it
# is incremental: a file is copied and signed again only when its input changed.
#
# Signing: the first staging makes an anchor key pair with quarn-codesign. The
# private key stays outside the root (${QUARN_DEVELOPMENT_ANCHOR_KEY}); the
# public key is the root's etc/quarn/anchor.pem, so the root trusts exactly
# what this build signed. Code is signed for the maker's team
# ${QUARN_SIGNING_TEAM} unless a call names another TEAM.
#
# One call per deliverable, in the CMakeLists.txt that builds it; <dir> and
# <bundle dir> are relative to the root:
#
#   quarn_stage_program(<target> <dir> [NAME <file name>] [IDENTIFIER <id>] [TEAM <team>] [UNSIGNED])
#     The target's file (program or shared library) as <dir>/<file name>
#     (default: the target's name), signed as a single file with
#     identifier <id> (default: the file name).
#       quarn_stage_program(quarn-launchctl bin NAME launchctl)
#
#   quarn_stage_bundle(<bundle dir> INFO <Info.plist> [EXECUTABLE <target>] [TEAM <team>] [UNSIGNED])
#     A bundle: Contents/Info.plist and, with EXECUTABLE, the target's file as
#     Contents/MacOS/<CFBundleExecutable of the Info.plist>; signed as a bundle
#     under its CFBundleIdentifier. Bundles nest: stage the outer one and the
#     inner ones with their full paths, in any order.
#       quarn_stage_bundle(Library/Filesystems/quarn.fs/Contents/Resources/quarn.app
#                          INFO app/Info.plist EXECUTABLE quarn)
#
#   quarn_stage_file(<file> <dir> [NAME <file name>])
#     A file of the source tree as it is: property lists (a launch daemon's
#     job in Library/LaunchDaemons), settings, resources.
#       quarn_stage_file(tests/jobs/kx.quarn.example.plist Library/LaunchDaemons)
#
#   quarn_uses_staged_root(<target>)
#     For a test: builds the root before the target, and links
#     quarn_test_staged_root (tests/support/staged_root.h), which tells the
#     test where the root and the anchor's private key are and copies the root
#     for tests that change it.

set(QUARN_STAGED_ROOT "${CMAKE_BINARY_DIR}/root")
set(QUARN_DEVELOPMENT_ANCHOR_KEY "${CMAKE_BINARY_DIR}/signing/development-anchor-key.pem")
set(QUARN_SIGNING_TEAM "Q8V2LZ7HKN" CACHE STRING "Team that the build signs the staged deliverables for")

# The platform's folders, always present in a root (see platform/system/system_paths.h).
set(_quarn_root_folders
  Library/Filesystems Library/LaunchDaemons Library/PrivilegedHelperTools Volumes usr/bin bin sbin etc/quarn
  var/run/quarn var/log/quarn var/db/quarn private/var/tmp)
set(_quarn_folder_commands "")
foreach(folder IN LISTS _quarn_root_folders)
  list(APPEND _quarn_folder_commands COMMAND ${CMAKE_COMMAND} -E make_directory "${QUARN_STAGED_ROOT}/${folder}")
endforeach()
add_custom_target(stage_root ${_quarn_folder_commands} VERBATIM)

# The anchor is made once per build tree. The tool is a target-level
# dependency only: rebuilding it must not make a new anchor.
set(_quarn_anchor_public "${QUARN_STAGED_ROOT}/etc/quarn/anchor.pem")
add_custom_command(
  OUTPUT "${QUARN_DEVELOPMENT_ANCHOR_KEY}" "${_quarn_anchor_public}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/signing" "${QUARN_STAGED_ROOT}/etc/quarn"
  COMMAND $<TARGET_FILE:quarn-codesign> generate-anchor --private "${QUARN_DEVELOPMENT_ANCHOR_KEY}"
          --public "${_quarn_anchor_public}"
  COMMENT "Making the development signing anchor of the staged root"
  VERBATIM)
add_custom_target(stage_root_anchor DEPENDS "${QUARN_DEVELOPMENT_ANCHOR_KEY}" "${_quarn_anchor_public}")
add_dependencies(stage_root_anchor quarn-codesign)
add_dependencies(stage_root stage_root_anchor)

# A name for the custom target of one staged path, unique in the build.
function(_quarn_stage_target_name out relative)
  string(MAKE_C_IDENTIFIER "stage_${relative}" name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Adds the custom target that makes `outputs` to stage_root.
function(_quarn_stage_step relative)
  _quarn_stage_target_name(name "${relative}")
  if(TARGET ${name})
    message(FATAL_ERROR "${relative} is staged twice in the system root")
  endif()
  add_custom_target(${name} DEPENDS ${ARGN})
  add_dependencies(${name} stage_root_anchor)
  add_dependencies(stage_root ${name})
endfunction()

function(quarn_stage_program target dir)
  cmake_parse_arguments(ARG "UNSIGNED" "NAME;IDENTIFIER;TEAM" "" ${ARGN})
  if(NOT TARGET ${target})
    message(FATAL_ERROR "quarn_stage_program: ${target} is not a target")
  endif()
  set(name "${ARG_NAME}")
  if(NOT name)
    set(name "${target}")
  endif()
  set(relative "${dir}/${name}")
  set(destination "${QUARN_STAGED_ROOT}/${dir}/${name}")
  set(identifier "${ARG_IDENTIFIER}")
  if(NOT identifier)
    set(identifier "${name}")
  endif()
  set(team "${ARG_TEAM}")
  if(NOT team)
    set(team "${QUARN_SIGNING_TEAM}")
  endif()
  # Copied and signed under a temporary name, then renamed: a failed signing
  # never leaves an unsigned file that looks up to date.
  set(partial "${destination}.staging")
  set(sign_command "")
  if(NOT ARG_UNSIGNED)
    set(sign_command COMMAND $<TARGET_FILE:quarn-codesign> sign --key "${QUARN_DEVELOPMENT_ANCHOR_KEY}"
                     --identifier "${identifier}" --team "${team}" "${partial}")
  endif()
  add_custom_command(
    OUTPUT "${destination}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${QUARN_STAGED_ROOT}/${dir}"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${target}>" "${partial}"
    ${sign_command}
    COMMAND ${CMAKE_COMMAND} -E rename "${partial}" "${destination}"
    DEPENDS "$<TARGET_FILE:${target}>" "${QUARN_DEVELOPMENT_ANCHOR_KEY}"
    COMMENT "Staging ${relative}"
    VERBATIM)
  _quarn_stage_step("${relative}" "${destination}")
endfunction()

function(quarn_stage_bundle bundle_dir)
  cmake_parse_arguments(ARG "UNSIGNED" "INFO;EXECUTABLE;TEAM" "" ${ARGN})
  if(NOT ARG_INFO)
    message(FATAL_ERROR "quarn_stage_bundle: ${bundle_dir} needs INFO <Info.plist>")
  endif()
  get_filename_component(info "${ARG_INFO}" ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${info}")
  file(READ "${info}" info_text)
  set(bundle "${QUARN_STAGED_ROOT}/${bundle_dir}")
  set(team "${ARG_TEAM}")
  if(NOT team)
    set(team "${QUARN_SIGNING_TEAM}")
  endif()
  set(commands
    COMMAND ${CMAKE_COMMAND} -E make_directory "${bundle}/Contents"
    COMMAND ${CMAKE_COMMAND} -E copy "${info}" "${bundle}/Contents/Info.plist")
  set(depends "${info}" "${QUARN_DEVELOPMENT_ANCHOR_KEY}")
  if(ARG_EXECUTABLE)
    if(NOT info_text MATCHES "<key>[ \t\r\n]*CFBundleExecutable[ \t\r\n]*</key>[ \t\r\n]*<string>([^<]+)</string>")
      message(FATAL_ERROR "quarn_stage_bundle: ${info} names no CFBundleExecutable")
    endif()
    set(executable "${bundle}/Contents/MacOS/${CMAKE_MATCH_1}")
    list(APPEND commands
      COMMAND ${CMAKE_COMMAND} -E make_directory "${bundle}/Contents/MacOS"
      COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${ARG_EXECUTABLE}>" "${executable}")
    list(APPEND depends "$<TARGET_FILE:${ARG_EXECUTABLE}>")
  endif()
  # The signature is written last, so it is the step's output: present only
  # when everything before it succeeded.
  set(signature "${bundle}/Contents/_CodeSignature/CodeSignature")
  set(stamp "${signature}")
  if(ARG_UNSIGNED)
    set(stamp "${bundle}/Contents/Info.plist")
  else()
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E remove -f "${signature}"
                         COMMAND $<TARGET_FILE:quarn-codesign> sign --key "${QUARN_DEVELOPMENT_ANCHOR_KEY}"
                                 --team "${team}" "${bundle}")
  endif()
  add_custom_command(OUTPUT "${stamp}" ${commands} DEPENDS ${depends}
                     COMMENT "Staging ${bundle_dir}" VERBATIM)
  _quarn_stage_step("${bundle_dir}" "${stamp}")
endfunction()

function(quarn_stage_file file dir)
  cmake_parse_arguments(ARG "" "NAME" "" ${ARGN})
  get_filename_component(source "${file}" ABSOLUTE)
  set(name "${ARG_NAME}")
  if(NOT name)
    get_filename_component(name "${source}" NAME)
  endif()
  set(destination "${QUARN_STAGED_ROOT}/${dir}/${name}")
  add_custom_command(
    OUTPUT "${destination}"
    COMMAND ${CMAKE_COMMAND} -E copy "${source}" "${destination}"
    DEPENDS "${source}"
    COMMENT "Staging ${dir}/${name}"
    VERBATIM)
  _quarn_stage_step("${dir}/${name}" "${destination}")
endfunction()

function(quarn_uses_staged_root target)
  add_dependencies(${target} stage_root)
  target_link_libraries(${target} PRIVATE quarn_test_staged_root)
endfunction()
