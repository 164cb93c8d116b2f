# llhttp, the parser of Node.js, as the object library Llhttp::Llhttp. Debian's node-llhttp ships
# it as C sources, not as a library: they are compiled here, from where the package puts them, into
# the library that uses them.
find_path(LLHTTP_INCLUDE_DIR llhttp.h PATH_SUFFIXES llhttp PATHS /usr/share/include)
find_path(LLHTTP_SOURCE_DIR llhttp.c PATHS /usr/share/llhttp)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Llhttp REQUIRED_VARS LLHTTP_SOURCE_DIR LLHTTP_INCLUDE_DIR)
if(Llhttp_FOUND AND NOT TARGET Llhttp::Llhttp)
  enable_language(C)
  add_library(orvane_llhttp OBJECT "${LLHTTP_SOURCE_DIR}/llhttp.c" "${LLHTTP_SOURCE_DIR}/api.c"
                                   "${LLHTTP_SOURCE_DIR}/http.c")
  target_include_directories(orvane_llhttp SYSTEM PUBLIC "${LLHTTP_INCLUDE_DIR}")
  # The strict build of the generated machine: the loose one lets whitespace before the colon
  # pass after a name it has no rule for ("Host : h").
  target_compile_definitions(orvane_llhttp PUBLIC LLHTTP_STRICT_MODE=1)
  set_target_properties(orvane_llhttp PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
  if(ORVANE_DEFAULT_OPTIMIZATION)
    separate_arguments(llhttp_optimization UNIX_COMMAND "${CMAKE_C_FLAGS_RELEASE}")
    target_compile_options(orvane_llhttp PRIVATE ${llhttp_optimization})
  endif()
  # The generated machine calls small functions of the other two files at nearly every step
  # (the callbacks' wrappers, the checks around a head's end): a release build optimizes the
  # three files as one at link time, so those calls are inlined. Fat objects, so that the
  # installed static library links whether or not its user's link runs the optimizer.
  if(CMAKE_C_COMPILER_ID STREQUAL "GNU")
    include(CheckIPOSupported)
    check_ipo_supported(RESULT llhttp_ipo LANGUAGES C)
    if(llhttp_ipo)
      set_target_properties(orvane_llhttp PROPERTIES INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
      target_compile_options(orvane_llhttp PRIVATE $<$<CONFIG:Release>:-ffat-lto-objects>)
    endif()
  endif()
  add_library(Llhttp::Llhttp ALIAS orvane_llhttp)
endif()
mark_as_advanced(LLHTTP_INCLUDE_DIR LLHTTP_SOURCE_DIR)
