# liburing, found through pkg-config, as the imported target Uring::Uring.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(PC_URING QUIET liburing)
endif()
find_path(URING_INCLUDE_DIR liburing.h HINTS ${PC_URING_INCLUDE_DIRS})
find_library(URING_LIBRARY NAMES uring HINTS ${PC_URING_LIBRARY_DIRS})
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Uring REQUIRED_VARS URING_LIBRARY URING_INCLUDE_DIR
                                  VERSION_VAR PC_URING_VERSION)
if(Uring_FOUND AND NOT TARGET Uring::Uring)
  add_library(Uring::Uring UNKNOWN IMPORTED)
  set_target_properties(Uring::Uring PROPERTIES
    IMPORTED_LOCATION "${URING_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${URING_INCLUDE_DIR}")
endif()
mark_as_advanced(URING_INCLUDE_DIR URING_LIBRARY)
