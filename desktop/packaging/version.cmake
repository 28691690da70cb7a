# corvanta_debian_version(<semantic version> <out variable>)
#
# The Debian form of a release version. A pre-release ("1.0.0-rc.1") has to
# sort before its release, which in Debian's order only "~" does; build
# metadata stays after "+", where dpkg compares the build stamp as a number.
# A native package's version holds no "-", so hyphens inside the identifiers
# become dots.
function(corvanta_debian_version version out)
  set(identifier "[0-9A-Za-z-]+")
  if(NOT version MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)(-(${identifier}(\\.${identifier})*))?(\\+(${identifier}(\\.${identifier})*))?$")
    message(FATAL_ERROR "'${version}' is not a semantic version")
  endif()
  set(result "${CMAKE_MATCH_1}")
  set(pre "${CMAKE_MATCH_3}")
  set(build "${CMAKE_MATCH_6}")
  if(NOT pre STREQUAL "")
    string(REPLACE "-" "." pre "${pre}")
    string(APPEND result "~${pre}")
  endif()
  if(NOT build STREQUAL "")
    string(REPLACE "-" "." build "${build}")
    string(APPEND result "+${build}")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
