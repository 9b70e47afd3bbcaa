# Declaring modules: a library, form or script is a shared object named
# NAME.library, NAME.form or NAME.script, without the lib prefix, that the run
# time loads by path.  The kit's own build and projects that find the installed
# kit (find_package(dbkit)) declare their modules with the same functions:
#
#   dbkit_form(NAME DEST SOURCES file... [LIBS target...] [USES library...])
#   dbkit_library(NAME DEST SOURCES file... [LIBS target...] [USES library...])
#   dbkit_script(NAME DEST SOURCES file... [LIBS target...] [USES library...])
#
# Each builds DEST/NAME.KIND (DEST relative to the current binary directory),
# linked with the run time (dbkit::runtime), as the target NAME_KIND
# (Apiary_form).  Only the entry point that the module macros of rt/module.h
# define is exported.  USES names libraries of the installed kit (Cascora) that
# the module opens by name from its own directory: links to each, and to the
# forms the library opens in turn, are laid in DEST, and the module gets the
# header that names the library's methods (dbkit::purge).

function(_dbkit_module kind name dest)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS;USES" ${ARGN})
  get_filename_component(dest ${dest} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  foreach(lib ${M_USES})
    if(NOT DEFINED DBKIT_USES_${lib})
      message(FATAL_ERROR "dbkit_${kind}(${name}): USES ${lib}: the installed kit has no "
                          "library ${lib} (it has Cascora)")
    endif()
    file(MAKE_DIRECTORY ${dest})
    foreach(f ${DBKIT_USES_${lib}})
      file(CREATE_LINK ${DBKIT_MODULE_DIR}/${f} ${dest}/${f} SYMBOLIC)
    endforeach()
    list(APPEND M_LIBS ${DBKIT_USES_${lib}_HEADERS})
  endforeach()
  add_library(${name}_${kind} MODULE ${M_SOURCES})
  target_link_libraries(${name}_${kind} PRIVATE dbkit::runtime ${M_LIBS})
  set_target_properties(${name}_${kind} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${name}
    SUFFIX ".${kind}"
    LIBRARY_OUTPUT_DIRECTORY ${dest}
    CXX_VISIBILITY_PRESET hidden)
  if(TARGET dbkit_runtime)
    # In the kit's own run tree the libraries lie in lib/ beside the module's directory.
    set_target_properties(${name}_${kind} PROPERTIES BUILD_RPATH "$ORIGIN/../lib")
  endif()
endfunction()

function(dbkit_library name dest)
  _dbkit_module(library ${name} ${dest} ${ARGN})
endfunction()
function(dbkit_form name dest)
  _dbkit_module(form ${name} ${dest} ${ARGN})
endfunction()
function(dbkit_script name dest)
  _dbkit_module(script ${name} ${dest} ${ARGN})
endfunction()
