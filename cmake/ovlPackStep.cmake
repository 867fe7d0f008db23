# The packing step of ovl_pack() (ovlPack.cmake), run after the link:
#   cmake -DOVL_PACK=<ovlpack> -DOVL_CARRIER=<program> -P ovlPackStep.cmake -- <ovlpack arguments>
# Runs ovlpack with the arguments after "--", each as one argument, no shell
# in between. When it fails, the program is removed: ovlpack leaves it as the
# linker wrote it, and a build tool that finds it newer than its inputs would
# otherwise take the unpacked program as built.
set(args "")
set(take OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 1 ${last})
  if(take)
    list(APPEND args "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(take ON)
  endif()
endforeach()
execute_process(COMMAND "${OVL_PACK}" ${args} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OVL_CARRIER}")
  message(FATAL_ERROR "ovlpack failed (${result}); ${OVL_CARRIER} is removed, the next build links and packs it again")
endif()
