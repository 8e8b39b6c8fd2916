# The Debian package of what `cmake --install` lays out (make deb). Its dependencies: the
# shared libraries the program and the bridge link, found by dpkg-shlibdeps, those it loads
# on first use, and the run-time packages scripts/packages.txt marks "[depends]" or
# "[recommends]"; every other package there is for building and testing only.
file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/packages.txt nq_package_lines)
set(nq_depends)
set(nq_recommends)
foreach(line IN LISTS nq_package_lines)
  if(line MATCHES "^([a-z0-9][a-z0-9.+-]*)[ \t]+#.*\\[(depends|recommends)\\]")
    list(APPEND nq_${CMAKE_MATCH_2} ${CMAKE_MATCH_1})
  endif()
endforeach()
# The libraries loaded on first use (cmake/lazy.cmake), by the packages that hold them here.
get_property(nq_lazy_files GLOBAL PROPERTY NQ_LAZY_FILES)
foreach(file IN LISTS nq_lazy_files)
  execute_process(COMMAND dpkg-query -S ${file} OUTPUT_VARIABLE owner ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(owner MATCHES "^([a-z0-9][a-z0-9.+-]*)(:[a-z0-9]+)?: ")
    list(APPEND nq_depends ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES nq_depends)
list(JOIN nq_depends ", " nq_depends)
list(JOIN nq_recommends ", " nq_recommends)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quindrel)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_VENDOR Quindrel)
set(CPACK_PACKAGE_CONTACT "Quindrel <team@quindrel.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Private messages and calls with the people you know")
set(CPACK_PACKAGE_DESCRIPTION "Quindrel carries messages, photos, files and calls between the
people you add. It keeps running in the tray, so calls ring and messages arrive
with the window closed.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${nq_depends}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${nq_recommends}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://quindrel.net/)
# gzip: the package is built by a test too, and xz of the program takes most of a minute.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
