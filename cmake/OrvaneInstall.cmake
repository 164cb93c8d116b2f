# What `cmake --install` puts where, in two components:
#   development  the framework's headers under include/orvane, its libraries, the package files
#                that find_package(orvane) and pkg-config read;
#   server       the stock server, its systemd unit and the sample site it serves.
# `make package` turns each into a Debian package (cpack, see the end of this file).

include(CMakePackageConfigHelpers)

set(ORVANE_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/orvane")
set(ORVANE_SITE_DIR "${CMAKE_INSTALL_DATADIR}/orvane")
set(ORVANE_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the server's systemd unit goes, below the install prefix")

# ---- The framework ----------------------------------------------------------------------

foreach(layer base dirs net framework)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/${layer}/"
          DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orvane/${layer}"
          COMPONENT development
          FILES_MATCHING PATTERN "*.h")
endforeach()
install(FILES "${PROJECT_BINARY_DIR}/generated/framework/version.h"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orvane/framework"
        COMPONENT development)

install(TARGETS orvane_framework orvane_net orvane_dirs orvane_base
        EXPORT orvaneTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development)
install(EXPORT orvaneTargets
        NAMESPACE orvane::
        DESTINATION "${ORVANE_CMAKE_DIR}"
        COMPONENT development)

configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/orvaneConfig.cmake.in"
                              "${PROJECT_BINARY_DIR}/orvaneConfig.cmake"
                              INSTALL_DESTINATION "${ORVANE_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/orvaneConfigVersion.cmake"
                                 COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/orvaneConfig.cmake"
              "${PROJECT_BINARY_DIR}/orvaneConfigVersion.cmake"
              "${PROJECT_SOURCE_DIR}/cmake/FindHttpParser.cmake"
              "${PROJECT_SOURCE_DIR}/cmake/FindUring.cmake"
        DESTINATION "${ORVANE_CMAKE_DIR}"
        COMPONENT development)

# pkg-config: the libraries are static, so everything they need is named in Libs. The prefix is
# found from the file's own place, so the tree can be installed anywhere.
file(RELATIVE_PATH ORVANE_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" ORVANE_PC_TO_PREFIX "${ORVANE_PC_TO_PREFIX}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/orvane.pc.in" "${PROJECT_BINARY_DIR}/orvane.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/orvane.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
        COMPONENT development)

# ---- The server -------------------------------------------------------------------------

install(TARGETS orvane RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT server)
# The server serves ./www of its working directory: the unit starts it in ORVANE_SITE_DIR.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/www"
        DESTINATION "${ORVANE_SITE_DIR}"
        COMPONENT server)
configure_file("${PROJECT_SOURCE_DIR}/deploy/orvane.service.in"
               "${PROJECT_BINARY_DIR}/orvane.service" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/orvane.service"
        DESTINATION "${ORVANE_UNIT_DIR}"
        COMPONENT server)

# ---- Debian packages (make package) -------------------------------------------------------

# debian_package_of(file variable): the Debian package that installed `file`, or nothing.
function(debian_package_of file variable)
  set(${variable} "" PARENT_SCOPE)
  find_program(ORVANE_DPKG_QUERY dpkg-query)
  if(NOT ORVANE_DPKG_QUERY)
    return()
  endif()
  file(REAL_PATH "${file}" resolved)
  foreach(candidate "${file}" "${resolved}")
    execute_process(COMMAND "${ORVANE_DPKG_QUERY}" -S "${candidate}"
                    OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0)
      # "libssl-dev:amd64: /usr/include/openssl/sha.h"
      string(REGEX REPLACE "^([^:,]+).*" "\\1" owner "${owner}")
      set(${variable} "${owner}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_CONTACT "Orvane maintainers <maintainers@orvane.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME orvane)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION httpd)
# Each package's synopsis is the project's description; these are the lines below it.
set(CPACK_COMPONENT_SERVER_DESCRIPTION "The stock server, its systemd unit and its sample site.
It serves the site in ${CPACK_PACKAGING_INSTALL_PREFIX}/${ORVANE_SITE_DIR}/www on TCP port 8080, and
echoes WebSocket messages, as the service orvane.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME orvane-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "The framework, to build a site of one's own: headers, static libraries,
and the files that find_package(orvane) and pkg-config read.")
# The server's libraries are found by dpkg-shlibdeps. A site built on the framework needs what its
# package config finds (http-parser and liburing to link, OpenSSL, Boost's headers), found here as
# the packages that installed those files.
set(CPACK_DEBIAN_SERVER_PACKAGE_SHLIBDEPS ON)
set(development_depends "")
foreach(header IN ITEMS "${HTTP_PARSER_INCLUDE_DIR}/http_parser.h"
                        "${OPENSSL_INCLUDE_DIR}/openssl/sha.h"
                        "${URING_INCLUDE_DIR}/liburing.h"
                        "${Boost_INCLUDE_DIRS}/boost/intrusive/list.hpp")
  debian_package_of("${header}" owner)
  if(owner)
    list(APPEND development_depends "${owner}")
  endif()
endforeach()
list(JOIN development_depends ", " CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS)
include(CPack)
