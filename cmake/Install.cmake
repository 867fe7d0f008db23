# `cmake --install` puts the programs, the static libraries, their public
# headers and a CMake package in place, so that another project can say
#   find_package(ovl REQUIRED)
#   target_link_libraries(app PRIVATE ovl::ovl)
# and include "cfgArray.h" (the library units) and "runtime/..." headers.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OVL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ovl)
set(OVL_LIBRARY_TARGETS ovl_runtime ovl_LZRW1KH ovl_lzh ovl_LZRW1 ovl_fileSys ovl_fileUtils ovl_peCarrier ovl_targetTree ovl_cfgArray ovl_cfgArrayIndex ovl_carrierTool ovl)

install(TARGETS ${OVL_LIBRARY_TARGETS} EXPORT ovlTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ovl)
# The programs and their licence and manual pages form the component
# `programs`, the one that the Windows zip holds (cmake/Package.cmake). The
# package exports them apart from the libraries (ovl::ovlpack,
# ovl::ovlunpack): a cross build takes the libraries and the host's ovlpack.
install(TARGETS ovlpack ovlunpack EXPORT ovlProgramTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT programs)
# bash completion, one file for both programs, where bash-completion looks
# for a command's file by its name.
if(NOT WIN32)
  foreach(program ovlpack ovlunpack)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/ovl-completion.bash
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program} COMPONENT programs)
  endforeach()
endif()
foreach(page ovlpack.1 ovlunpack.1)
  if(NOT WIN32 AND EXISTS ${PROJECT_SOURCE_DIR}/doc/${page})
    install(FILES ${PROJECT_SOURCE_DIR}/doc/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
  endif()
endforeach()

# The runtime's interface headers; Platform.h is the backends' own, and
# CodePageTables.h the layout of CodePages.cpp's tables.
file(GLOB OVL_RUNTIME_HEADERS ${PROJECT_SOURCE_DIR}/runtime/*.h)
list(FILTER OVL_RUNTIME_HEADERS EXCLUDE REGEX "/(Platform|CodePageTables)\\.h$")
install(FILES ${OVL_RUNTIME_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ovl/runtime)
file(GLOB OVL_LIB_HEADERS ${PROJECT_SOURCE_DIR}/Lib/*.h)
install(FILES ${OVL_LIB_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ovl/Lib)
install(FILES ${OVL_GENERATED_DIR}/ovlVersion.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ovl)

install(EXPORT ovlTargets NAMESPACE ovl:: DESTINATION ${OVL_INSTALL_CMAKEDIR})
install(EXPORT ovlProgramTargets NAMESPACE ovl:: DESTINATION ${OVL_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ovlConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ovlConfig.cmake INSTALL_DESTINATION ${OVL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ovlConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ovlConfig.cmake ${PROJECT_BINARY_DIR}/ovlConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/ovlPack.cmake ${PROJECT_SOURCE_DIR}/cmake/ovlPackStep.cmake
  DESTINATION ${OVL_INSTALL_CMAKEDIR})

# The licence goes with every installed copy; on Windows beside the bin folder.
if(WIN32)
  set(OVL_LICENSE_DIR .)
else()
  set(OVL_LICENSE_DIR ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${OVL_LICENSE_DIR} COMPONENT programs)
# The Windows zip's README.txt: usage and options (doc/README-windows.txt,
# made from the programs' --help by doc/windows-readme.sh), in CRLF lines
# for Notepad.
if(WIN32)
  configure_file(${PROJECT_SOURCE_DIR}/doc/README-windows.txt ${PROJECT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION . COMPONENT programs)
endif()
