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

# orvane_link_time_optimized(target): in a release build with GCC, the target's code is optimized
# with the rest of the server at link time: the request road runs through many small functions of
# several layers, and one binary laid out as a whole takes half the instruction-cache misses. Fat
# objects, so that an installed static library links whether or not its user's link runs the
# optimizer.
function(orvane_link_time_optimized target)
  if(ORVANE_LINK_TIME_OPTIMIZATION)
    set_target_properties(${target} PROPERTIES INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-ffat-lto-objects>)
  endif()
endfunction()

# orvane_library(name dir sources...): one layer of the framework as a static library, published
# as orvane::<dir> both to projects that add this one and to those that find it installed.
function(orvane_library name dir)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE ${ORVANE_DEFAULT_OPTIMIZATION})
  orvane_link_time_optimized(${name})
  add_library(orvane::${dir} ALIAS ${name})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${dir})
  target_include_directories(${name} PUBLIC
    "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/orvane>")
  orvane_layer(${name} ${dir})
endfunction()
