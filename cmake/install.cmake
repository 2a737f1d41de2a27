# Install rules and the exported CMake package.
#
#   find_package(quarlen)            -> target quarlen::core (the C++ API: entry/canny.h and friends)
#   add_subdirectory(quarlen)        -> the same target, built in the parent's tree
#
# The MEX file and Octave's oct-file are installed with their help text quarlen.m in the same
# folder: MATLAB and Octave take the help of a MEX file from the .m file of the same name beside it,
# and the oct-file reads it from there. Octave runs the oct-file where both lie in one folder. The
# sample photograph of the help text's example goes there too.
include(CMakePackageConfigHelpers)

file(STRINGS ${PROJECT_SOURCE_DIR}/base/version.h QUARLEN_VERSION_LINE REGEX "VERSION = \"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" QUARLEN_VERSION "${QUARLEN_VERSION_LINE}")

set(QUARLEN_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/quarlen" CACHE STRING
    "Where the CMake package files of quarlen are installed")
set(QUARLEN_INSTALL_MEXDIR "${CMAKE_INSTALL_LIBDIR}/quarlen" CACHE STRING
    "Where the MEX file, the oct-file and their help text are installed (add it to the Octave or MATLAB path)")

# The public headers keep their folders: a consumer writes #include "entry/canny.h".
foreach(header_dir base entry schedules runtime kernels)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${header_dir}/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarlen/${header_dir}
          COMPONENT development
          FILES_MATCHING PATTERN "*.h"
          PATTERN "cuda" EXCLUDE)
endforeach()

install(TARGETS quarlen_core EXPORT quarlenTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(EXPORT quarlenTargets NAMESPACE quarlen:: DESTINATION ${QUARLEN_INSTALL_CMAKEDIR}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quarlenConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/quarlenConfig.cmake
                              INSTALL_DESTINATION ${QUARLEN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quarlenConfigVersion.cmake
                                 VERSION ${QUARLEN_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quarlenConfig.cmake ${PROJECT_BINARY_DIR}/quarlenConfigVersion.cmake
        DESTINATION ${QUARLEN_INSTALL_CMAKEDIR} COMPONENT development)

foreach(mex_target quarlen_mex quarlen_oct quarlen_matlab)
  if(TARGET ${mex_target})
    install(TARGETS ${mex_target} LIBRARY DESTINATION ${QUARLEN_INSTALL_MEXDIR} COMPONENT mex)
    set(QUARLEN_INSTALLS_MEX ON)
  endif()
endforeach()
if(QUARLEN_INSTALLS_MEX)
  install(FILES ${PROJECT_SOURCE_DIR}/frontends/mex/quarlen.m DESTINATION ${QUARLEN_INSTALL_MEXDIR} COMPONENT mex)
  install(FILES ${PROJECT_SOURCE_DIR}/data/coffee.png DESTINATION ${QUARLEN_INSTALL_MEXDIR} COMPONENT mex
          RENAME quarlen_sample.png)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quarlen)
