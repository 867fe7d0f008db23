# ovl_pack(): packs files into a program's overlay each time the program is
# built, as part of its target. Installed with the package (ovlConfig.cmake
# includes it); needs the imported target ovl::ovlpack, a packer that runs
# on the build machine.
#
#   ovl_pack(TARGET <target>
#            [DIRECTORY <dir>]
#            MASKS <path-with-mask>...
#            [CODEPAGE <code page>]
#            [SOURCE_DATE_EPOCH <seconds>]
#            [OPTIONS <ovlpack option>...])
#
#   TARGET     an executable or DLL target whose file is a Windows program;
#              it is packed after each link, so "Built target <target>"
#              always means a packed program.
#   DIRECTORY  where ovlpack runs: relative MASKS are taken from here (default
#              CMAKE_CURRENT_SOURCE_DIR; a relative DIRECTORY is taken from
#              there too).
#   MASKS      the paths as ovlpack takes them after the carrier: a directory
#              part and a mask with * and ? (data/*.ini stores the .ini
#              files of data and of all its subdirectories, named below
#              data: a.ini, sub\b.ini). They reach ovlpack as they are,
#              never through a shell.
#   CODEPAGE   ovlpack --codepage: the Windows code page of the names.
#   SOURCE_DATE_EPOCH  ovlpack --source-date-epoch: dates clamped to this
#              time and taken in UTC, for a carrier that is the same byte for
#              byte on every machine. Without it ovlpack follows the
#              environment variable SOURCE_DATE_EPOCH of the build.
#   OPTIONS    further ovlpack options (-q, -j 2, --strip-signature).
#
# Dependencies: each file the masks reach is a link dependency of the target
# (LINK_DEPENDS; Makefile and Ninja generators), so editing one relinks and
# repacks. The masks are globbed with CONFIGURE_DEPENDS, so each build looks
# again; a file that comes or goes re-runs CMake, which rewrites the target's
# list of packed files (<target>-ovlpack.txt in the binary directory, also
# holding the options), and the changed list relinks and repacks. The glob
# takes a little more than ovlpack does (a mask "a.*" also reaches "a"), never
# less, and passes over directories whose names begin with a dot, as ovlpack
# does. When ovlpack fails, the program is removed, so that the next build
# links and packs it again instead of taking the unpacked file as built.
include_guard(GLOBAL)

# A global property, not a variable: the guard above includes this file
# once, and ovl_pack() may be called from any directory.
set_property(GLOBAL PROPERTY OVL_PACK_STEP_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ovlPackStep.cmake)

# The CMake glob that reaches at least what ovlpack's mask reaches: "*" and
# "?" are the same; "[" is literal for ovlpack; a mask ending in ".*" also
# takes the names without that extension ("a.*" takes "a").
function(_ovl_pack_glob_pattern mask out)
  string(REPLACE "[" "[[]" pattern "${mask}")
  if(pattern MATCHES "^(.*)\\.\\*$")
    set(pattern "${CMAKE_MATCH_1}*")
  endif()
  set(${out} "${pattern}" PARENT_SCOPE)
endfunction()

function(ovl_pack)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;DIRECTORY;CODEPAGE;SOURCE_DATE_EPOCH" "MASKS;OPTIONS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ovl_pack: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_TARGET OR NOT TARGET ${arg_TARGET})
    message(FATAL_ERROR "ovl_pack: TARGET must name a target of this project (given: \"${arg_TARGET}\")")
  endif()
  get_target_property(type ${arg_TARGET} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    message(FATAL_ERROR "ovl_pack: ${arg_TARGET} is a ${type}; only a program or a DLL can carry files")
  endif()
  get_target_property(imported ${arg_TARGET} IMPORTED)
  if(imported)
    message(FATAL_ERROR "ovl_pack: ${arg_TARGET} is imported; only a target this project builds can be packed")
  endif()
  if(NOT arg_MASKS)
    message(FATAL_ERROR "ovl_pack: MASKS names nothing to pack into ${arg_TARGET}")
  endif()
  if(NOT TARGET ovl::ovlpack)
    message(FATAL_ERROR "ovl_pack: no ovlpack that runs on this machine. In a cross build, give the host's "
                        "install with -DOVL_HOST_PATH=<prefix> or the program with -DOVL_PACK_EXECUTABLE=<path>.")
  endif()
  set(dir "${arg_DIRECTORY}")
  if(NOT dir)
    set(dir "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "ovl_pack: DIRECTORY ${dir} does not exist")
  endif()

  set(options ${arg_OPTIONS})
  if(DEFINED arg_CODEPAGE)
    list(APPEND options --codepage ${arg_CODEPAGE})
  endif()
  if(DEFINED arg_SOURCE_DATE_EPOCH)
    list(APPEND options --source-date-epoch ${arg_SOURCE_DATE_EPOCH})
  endif()

  # What each mask reaches: every level below its directory part, links to
  # directories followed as ovlpack follows them, dot-named ones left out.
  set(files "")
  foreach(mask IN LISTS arg_MASKS)
    if(mask MATCHES "^(.*)/([^/]*)$")
      set(part "${CMAKE_MATCH_1}")
      set(name "${CMAKE_MATCH_2}")
      if(part STREQUAL "")
        set(part "/")
      endif()
    else()
      set(part ".")
      set(name "${mask}")
    endif()
    get_filename_component(base "${part}" ABSOLUTE BASE_DIR "${dir}")
    _ovl_pack_glob_pattern("${name}" pattern)
    string(REPLACE "[" "[[]" globBase "${base}")
    file(GLOB_RECURSE found FOLLOW_SYMLINKS LIST_DIRECTORIES false CONFIGURE_DEPENDS "${globBase}/${pattern}")
    foreach(file IN LISTS found)
      file(RELATIVE_PATH below "${base}" "${file}")
      if(NOT below MATCHES "(^|/)\\.[^/]*/")
        list(APPEND files "${file}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES files)
  list(SORT files)

  # Rewritten only when it changes (file(CONFIGURE)): a file that came or
  # went, or other options, make it newer than the program.
  set(listFile "${CMAKE_CURRENT_BINARY_DIR}/${arg_TARGET}-ovlpack.txt")
  string(JOIN "\n" listed "ovlpack options: ${options}" "in: ${dir}" "masks: ${arg_MASKS}" "files:" ${files})
  file(CONFIGURE OUTPUT "${listFile}" CONTENT "${listed}\n" @ONLY)
  set_property(TARGET ${arg_TARGET} APPEND PROPERTY LINK_DEPENDS ${files} "${listFile}")
  get_target_property(packerImported ovl::ovlpack IMPORTED)
  if(packerImported)
    # A new packer repacks too (the imported program is a plain file).
    set_property(TARGET ${arg_TARGET} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:ovl::ovlpack>")
  else()
    # In the build of ovlpack itself: ovl::ovlpack aliases its target.
    get_target_property(packer ovl::ovlpack ALIASED_TARGET)
    add_dependencies(${arg_TARGET} ${packer})
  endif()

  get_property(step GLOBAL PROPERTY OVL_PACK_STEP_SCRIPT)
  list(LENGTH files count)
  add_custom_command(TARGET ${arg_TARGET} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DOVL_PACK=$<TARGET_FILE:ovl::ovlpack>" "-DOVL_CARRIER=$<TARGET_FILE:${arg_TARGET}>"
            -P "${step}" -- ${options} "$<TARGET_FILE:${arg_TARGET}>" ${arg_MASKS}
    WORKING_DIRECTORY "${dir}"
    COMMENT "Packing ${count} files into ${arg_TARGET}"
    VERBATIM)
endfunction()
