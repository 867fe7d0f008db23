# The include rule, checked by CTest (test IncludeRule, script
# cmake/IncludeCheck.cmake): a unit of Lib/ includes only its own headers,
# the headers of the units it links (DEPS of ovl_unit in Lib/CMakeLists.txt,
# followed transitively) and the runtime's when it links ovl_runtime;
# runtime/ includes nothing from Lib/; no _WIN32 test outside runtime/.
#
# The units and what each may use are read here from the targets that
# Lib/CMakeLists.txt makes, so a unit added there is checked without more.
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
  foreach(unit IN LISTS units)
    # Everything the unit links, directly or through another unit.
    set(allowed "")
    set(queue ovl_${unit})
    while(queue)
      list(POP_FRONT queue t)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
      else()
        get_target_property(deps ${t} LINK_LIBRARIES)
      endif()
      foreach(d IN LISTS deps)
        if(d MATCHES "^ovl_(.+)$" AND NOT CMAKE_MATCH_1 IN_LIST allowed)
          list(APPEND allowed ${CMAKE_MATCH_1})
          list(APPEND queue ${d})
        endif()
      endforeach()
    endwhile()
    get_target_property(sources ovl_${unit} SOURCES)
    if(NOT sources)
      set(sources "")
    endif()
    string(APPEND manifest "set(OVL_UNIT_${unit}_ALLOWED \"${allowed}\")\nset(OVL_UNIT_${unit}_SOURCES \"${sources}\")\n")
  endforeach()
  set(file ${PROJECT_BINARY_DIR}/IncludeRule.cmake)
  file(WRITE ${file} "${manifest}")
  add_test(NAME IncludeRule COMMAND ${CMAKE_COMMAND} -DMANIFEST=${file} -P ${PROJECT_SOURCE_DIR}/cmake/IncludeCheck.cmake)
endfunction()
