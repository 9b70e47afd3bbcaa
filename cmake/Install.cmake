# Installing the kit: `cmake --install` (make install PREFIX=...) and the Debian
# package (make package) lay out the same tree under a prefix:
#
#   bin/                    formrun, tablectl, dbkit-demo
#   lib/                    the engine and run-time libraries
#   lib/dbkit/modules/      the Cascora library, Progrelle, Notelle, the demo forms
#   lib/dbkit/probes/       the probe scripts
#   include/dbkit/          the public headers (engine/, rt/, purge/, dialogs/)
#   lib/cmake/dbkit/        the CMake package: find_package(dbkit)
#   lib/pkgconfig/dbkit.pc  for builds without CMake
#   share/dbkit/            table definitions, sample data, scenarios, the example
#   share/doc/dbkit/        README.md, docs/ and a link to the example
#
# Every path inside the tree is relative (RPATHs through $ORIGIN, the package
# and pkg-config files through their own location), so an installed tree may
# be moved as a whole.  Nothing is written inside the prefix at run time: the
# demo's tables live in a directory of the user's (dbkit-demo).
include(CMakePackageConfigHelpers)

set(DBKIT_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/dbkit)

# $ORIGIN-relative search paths from where a file is installed to the libraries.
function(_dbkit_origin_rpath target from)
  file(RELATIVE_PATH rel /${from} /${CMAKE_INSTALL_LIBDIR})
  string(REGEX REPLACE "/$" "" rel "${rel}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${rel}")
endfunction()

install(TARGETS dbkit_engine dbkit_runtime EXPORT dbkitTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
set_target_properties(dbkit_runtime PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS formrun tablectl EXPORT dbkitTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(t formrun tablectl)
  _dbkit_origin_rpath(${t} ${CMAKE_INSTALL_BINDIR})
endforeach()

# Public headers: the engine's and the run time's.
install(DIRECTORY platform/engine/include/engine platform/runtime/include/rt
  DESTINATION ${DBKIT_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/platform/runtime/include/rt/version.h
  DESTINATION ${DBKIT_INSTALL_INCLUDEDIR}/rt)

if(DBKIT_DELIVERABLES)
  # The modules, as the run tree lays them out: the library and its dialogs beside
  # the demo forms that open them, the probes in a directory of their own.
  set(_kit_modules Cascora_library Progrelle_form Notelle_form Cascora_form Lonefold_form)
  set(_kit_probes Brimcount_script Trapmere_script Quorrin_script)
  install(TARGETS ${_kit_modules} LIBRARY DESTINATION ${DBKIT_INSTALL_MODULEDIR})
  install(FILES ${RUN_DEMO}/Notelle.bmp DESTINATION ${DBKIT_INSTALL_MODULEDIR})
  install(TARGETS ${_kit_probes} LIBRARY DESTINATION ${DBKIT_INSTALL_PROBEDIR})
  foreach(t ${_kit_modules})
    _dbkit_origin_rpath(${t} ${DBKIT_INSTALL_MODULEDIR})
  endforeach()
  foreach(t ${_kit_probes})
    _dbkit_origin_rpath(${t} ${DBKIT_INSTALL_PROBEDIR})
  endforeach()
  # The headers that name the methods of the Cascora library and of Progrelle
  # for their callers, as targets of their own (dbkit::purge, dbkit::dialogs).
  install(TARGETS dbkit_purge dbkit_dialogs EXPORT dbkitTargets)
  install(DIRECTORY purge/include/purge dialogs/include/dialogs
    DESTINATION ${DBKIT_INSTALL_INCLUDEDIR})
endif()

# The CMake package.
install(EXPORT dbkitTargets NAMESPACE dbkit:: DESTINATION ${DBKIT_CMAKEDIR})
configure_package_config_file(cmake/dbkitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/dbkitConfig.cmake
  INSTALL_DESTINATION ${DBKIT_CMAKEDIR}
  PATH_VARS DBKIT_INSTALL_MODULEDIR DBKIT_INSTALL_PROBEDIR DBKIT_INSTALL_DATADIR)
# Modules are C++ against these headers: another minor version does not fit (rt/module.h).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dbkitConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dbkitConfig.cmake ${PROJECT_BINARY_DIR}/dbkitConfigVersion.cmake
  cmake/dbkitModules.cmake
  DESTINATION ${DBKIT_CMAKEDIR})

# The pkg-config file finds the prefix from its own directory.
file(RELATIVE_PATH DBKIT_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" DBKIT_PC_TO_PREFIX "${DBKIT_PC_TO_PREFIX}")
configure_file(cmake/dbkit.pc.in ${PROJECT_BINARY_DIR}/dbkit.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dbkit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The demo and the probes from the installed files: dbkit-demo lays out a
# directory of the user's with links to the modules and makes the tables there.
if(DBKIT_DELIVERABLES)
  configure_file(demo/dbkit-demo.in ${PROJECT_BINARY_DIR}/dbkit-demo @ONLY)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/dbkit-demo DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(PROGRAMS scripts/tables.sh scripts/demo.sh DESTINATION ${DBKIT_INSTALL_DATADIR}/scripts)
  install(FILES demo/farm.tables demo/walkthrough.scenario DESTINATION ${DBKIT_INSTALL_DATADIR}/demo)
  install(PROGRAMS demo/reload.sh DESTINATION ${DBKIT_INSTALL_DATADIR}/demo)
  install(DIRECTORY demo/data DESTINATION ${DBKIT_INSTALL_DATADIR}/demo)
  install(FILES probes/feeding.tables DESTINATION ${DBKIT_INSTALL_DATADIR}/probes)
  install(PROGRAMS probes/reload.sh DESTINATION ${DBKIT_INSTALL_DATADIR}/probes)
  install(DIRECTORY examples DESTINATION ${DBKIT_INSTALL_DATADIR})
endif()

# README and docs/ keep the source tree's layout, so that their links (docs/...,
# images/..., ../examples) lead to the installed pages, pictures and example.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(DBKIT_DELIVERABLES)
  file(RELATIVE_PATH _dbkit_examples /${CMAKE_INSTALL_DOCDIR} /${DBKIT_INSTALL_DATADIR}/examples)
  install(CODE "file(CREATE_LINK ${_dbkit_examples}
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/examples\" SYMBOLIC)")
endif()

# make package: a Debian package of the same tree under /usr.  Its dependencies
# come from the shared libraries that the executables and modules use.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dbkit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "multi-user database application kit: table engine, form run time, cascade purge")
set(CPACK_PACKAGE_DESCRIPTION
  "A table engine on SQLite with record and table locks that are real between processes, \
a form, library and script run time with a headless and a Qt 6 desktop front end, the \
Cascora cascade-purge library with its dialogs, a farm demo (dbkit-demo), and the headers, \
CMake package and pkg-config file for building forms of one's own.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DBKIT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The faces whose widths the desktop draws the forms' fonts with (docs/desktop.md), and
# what building forms against the installed kit takes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation2 | fonts-urw-base35, cmake, g++, pkg-config")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
