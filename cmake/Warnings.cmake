# Warnings are set per target so that third-party code (GoogleTest, peers in
# bench/) is not held to them.
function(ovl_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
    if(OVL_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
      -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual
      -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      # g++ 12 reports -Wrestrict inside libstdc++'s std::string concatenation
      # at -O2 (a known false positive of that release).
      target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    if(OVL_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()
