# The include rule, checked by CTest (test IncludeRule, script
# cmake/IncludeCheck.cmake): a unit of Lib/ includes only its own headers,
# the headers of the units it links (DEPS of ovl_unit in Lib/CMakeLists.txt,
# followed transitively) and the runtime's when it links ovl_runtime;
# runtime/ includes nothing from Lib/; no _WIN32 test outside runtime/.
# The programs and what surrounds them (tools/, ovlpack/, ovlunpack/,
# examples/, bench/, fuzz/) include only what the targets that build them
# link; no code outside runtime/ includes a backend's header or an
# operating system's.
#
# The units and what each may use are read here from the targets that
# Lib/CMakeLists.txt and the program directories make, so a unit or a
# program added there is checked without more. Called once every directory
# has been added (the top CMakeLists.txt).

# What target links, directly or through another: the names after ovl_
# (a unit of Lib/, "runtime", "tools", "testsupport"...); the umbrella
# target ovl is followed, not named.
function(ovl_linked_units target out)
  set(linked "")
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    foreach(d IN LISTS deps)
      if(NOT TARGET ${d} OR d IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${d})
      if(d MATCHES "^ovl_(.+)$")
        list(APPEND linked ${CMAKE_MATCH_1})
        list(APPEND queue ${d})
      elseif(d STREQUAL "ovl")
        list(APPEND queue ${d})
      endif()
    endforeach()
  endwhile()
  set(${out} "${linked}" PARENT_SCOPE)
endfunction()

function(ovl_include_rule_test)
  get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/Lib PROPERTY BUILDSYSTEM_TARGETS)
  set(units "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(t MATCHES "^ovl_(.+)$" AND (type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "INTERFACE_LIBRARY"))
      list(APPEND units ${CMAKE_MATCH_1})
    endif()
  endforeach()

  set(manifest "# Written by cmake/IncludeRule.cmake at configure time.\n")
  string(APPEND manifest "set(OVL_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")\nset(OVL_UNITS \"${units}\")\n")
  string(APPEND manifest "set(OVL_GENERATED_DIR \"${OVL_GENERATED_DIR}\")\n")
  foreach(unit IN LISTS units)
    ovl_linked_units(ovl_${unit} allowed)
    get_target_property(sources ovl_${unit} SOURCES)
    if(NOT sources)
      set(sources "")
    endif()
    string(APPEND manifest "set(OVL_UNIT_${unit}_ALLOWED \"${allowed}\")\nset(OVL_UNIT_${unit}_SOURCES \"${sources}\")\n")
  endforeach()

  # The program directories: for each file, what the targets building it
  # link (a header: every target of its directory). A directory that was not
  # added (bench/ without its peers, fuzz/ without tests) is still checked
  # for backend and system headers.
  get_property(added DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  set(program_dirs "")
  foreach(dir tools ovlpack ovlunpack examples bench fuzz)
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${dir})
      continue()
    endif()
    list(APPEND program_dirs ${dir})
    set(dir_allowed "")
    set(dir_built NO)
    if(${PROJECT_SOURCE_DIR}/${dir} IN_LIST added)
      get_property(dir_targets DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} PROPERTY BUILDSYSTEM_TARGETS)
      foreach(t IN LISTS dir_targets)
        get_target_property(type ${t} TYPE)
        if(NOT (type STREQUAL "EXECUTABLE" OR type STREQUAL "STATIC_LIBRARY"))
          continue()
        endif()
        set(dir_built YES)
        ovl_linked_units(${t} allowed)
        if(t MATCHES "^ovl_(.+)$")
          list(APPEND allowed ${CMAKE_MATCH_1})
        endif()
        # A helper compiled in from tests/support (examples/mkcarrier).
        get_target_property(include_dirs ${t} INCLUDE_DIRECTORIES)
        if("${PROJECT_SOURCE_DIR}/tests/support" IN_LIST include_dirs)
          list(APPEND allowed testsupport)
        endif()
        list(APPEND dir_allowed ${allowed})
        get_target_property(sources ${t} SOURCES)
        foreach(s IN LISTS sources)
          get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR}/${dir})
          file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
          string(MAKE_C_IDENTIFIER "${rel}" id)
          string(APPEND manifest "list(APPEND OVL_FILE_${id}_ALLOWED ${allowed})\nset(OVL_FILE_${id}_BUILT YES)\n")
        endforeach()
      endforeach()
    endif()
    list(REMOVE_DUPLICATES dir_allowed)
    string(APPEND manifest "set(OVL_DIR_${dir}_ALLOWED \"${dir_allowed}\")\nset(OVL_DIR_${dir}_BUILT ${dir_built})\n")
  endforeach()
  string(APPEND manifest "set(OVL_PROGRAM_DIRS \"${program_dirs}\")\n")

  set(file ${PROJECT_BINARY_DIR}/IncludeRule.cmake)
  file(WRITE ${file} "${manifest}")
  add_test(NAME IncludeRule COMMAND ${CMAKE_COMMAND} -DMANIFEST=${file} -P ${PROJECT_SOURCE_DIR}/cmake/IncludeCheck.cmake)
endfunction()
