# Installation: the shared library with its SONAME and development links,
# the public header, the programs, a pkg-config file and a CMake package
# (find_package(tolve CONFIG) gives the imported target tolve::tolve).
#
#   cmake --install build/release --prefix /opt/tolve
include(CMakePackageConfigHelpers)

set(TOLVE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolve)

# Installed programs find the library beside their own prefix, so a tree
# installed anywhere (or moved as a whole) runs without LD_LIBRARY_PATH.
set(TOLVE_PROGRAMS tolve-server)
foreach(program tolve-cli tolve-bench)
  if(TARGET ${program})
    list(APPEND TOLVE_PROGRAMS ${program})
  endif()
endforeach()
file(RELATIVE_PATH TOLVE_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(${TOLVE_PROGRAMS} PROPERTIES INSTALL_RPATH "$ORIGIN/${TOLVE_BIN_TO_LIB}")

install(TARGETS tolve EXPORT tolveTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tolve.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS ${TOLVE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT tolveTargets NAMESPACE tolve:: DESTINATION ${TOLVE_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tolveConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/tolveConfig.cmake INSTALL_DESTINATION ${TOLVE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tolveConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tolveConfig.cmake ${PROJECT_BINARY_DIR}/tolveConfigVersion.cmake
        DESTINATION ${TOLVE_CMAKE_DIR})

# The prefix is found from the file's own place, so the file stays right when
# the tree is installed with --prefix (or DESTDIR) or moved.
file(RELATIVE_PATH TOLVE_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" TOLVE_PC_TO_PREFIX "${TOLVE_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tolve.pc.in ${PROJECT_BINARY_DIR}/tolve.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tolve.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES
              ${PROJECT_SOURCE_DIR}/packaging/tolve-server.service
              ${PROJECT_SOURCE_DIR}/packaging/tolve.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tolve)
