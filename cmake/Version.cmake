# The project's one version number, project(... VERSION ...) in the top
# CMakeLists.txt, as a header for the programs: #include "ovlVersion.h"
# (namespace ovl, OvlVersion) in anything that links ovl_runtime.
set(OVL_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/cmake/ovlVersion.h.in ${OVL_GENERATED_DIR}/ovlVersion.h @ONLY)
target_include_directories(ovl_runtime PUBLIC $<BUILD_INTERFACE:${OVL_GENERATED_DIR}>)
