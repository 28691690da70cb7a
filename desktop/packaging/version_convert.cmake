# cmake -DVERSION=<semantic version> -P version_convert.cmake
# Prints the Debian (and RPM) form of a release version.
include("${CMAKE_CURRENT_LIST_DIR}/version.cmake")
corvanta_debian_version("${VERSION}" converted)
message("${converted}")
