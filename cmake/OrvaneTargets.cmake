# Helpers that give every target of the project the same warnings and keep each layer's headers
# out of reach of the layers below it.

# orvane_warnings(target): the project's warnings on the target's own sources.
function(orvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${ORVANE_WERROR}>:-Werror>)
endfunction()

# orvane_layer(target dir [entries...]): `target` publishes `dir` (a folder of the repository, or,
# with entries, those files of it) under an include root of its own in the build tree. A library
# sees the headers of the layers it links and no others, so `#include "framework/..."` fails
# to compile inside net/. Installed, every layer's headers sit under one folder of the project's
# own (include/orvane), included by the same paths.
function(orvane_layer target dir)
  set(root "${PROJECT_BINARY_DIR}/layers/${target}")
  file(MAKE_DIRECTORY "${root}")
  if(ARGN)
    foreach(entry IN LISTS ARGN)
      file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${entry}" "${root}/${entry}" SYMBOLIC)
    endforeach()
  else()
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${dir}" "${root}/${dir}" SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC "$<BUILD_INTERFACE:${root}>")
  orvane_warnings(${target})
endfunction()

# orvane_library(name dir sources...): one layer of the framework as a static library, published
# as orvane::<dir> both to projects that add this one and to those that find it installed.
function(orvane_library name dir)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE ${ORVANE_DEFAULT_OPTIMIZATION})
  add_library(orvane::${dir} ALIAS ${name})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${dir})
  target_include_directories(${name} PUBLIC
    "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/orvane>")
  orvane_layer(${name} ${dir})
endfunction()
