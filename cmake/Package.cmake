# Packages made by CPack (`cmake --build <build> --target package`):
#   Linux:   ovlpack_<version>_<arch>.deb: the programs, the static libraries,
#            the headers, the CMake package, the licence and the manual pages;
#   Windows (the mingw cross build): ovlpack-<version>-win32.zip (win64 for
#            the x86_64 toolchain): the programs, the licence and a README.txt
#            with the usage and the options.
set(CPACK_PACKAGE_NAME ovlpack)
set(CPACK_PACKAGE_VENDOR "the ovlpack authors")
set(CPACK_PACKAGE_CONTACT "the ovlpack authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Store a directory tree in the overlay of a Windows PE executable")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  # Only the component `programs` of this build (cmake/Install.cmake).
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};programs;/")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the ovlpack authors")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  find_program(OVL_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(OVL_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  endif()
endif()

include(CPack)
