# cmake -DCONVERT=<corvanta-package-version> -P version_order_test.cmake
# The package versions must sort as the releases do: each pair below is in
# release order, and dpkg and rpm must both put the converted versions in the
# same order, or a package manager would refuse an update (or take a
# downgrade for one). CONVERT is the tool the packaging names its packages
# with.
function(convert version out)
  execute_process(COMMAND "${CONVERT}" "${version}" OUTPUT_VARIABLE converted OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "'${version}' was refused: ${status}")
  endif()
  set(${out} "${converted}" PARENT_SCOPE)
endfunction()

set(ordered_pairs
  # the same release, a later build stamp (the updater's own rule)
  "0.72.0+202609230626" "0.72.0+202609230627"
  "0.72.0+202609230626" "0.72.0+1202609230626"
  # the issue's release road
  "0.72.0+202609230626" "0.73.0+202610010000"
  "0.9.0+202701010000" "0.10.0+202601010000"
  # a pre-release comes before its release, whatever its stamp
  "1.0.0-rc.1+202701010000" "1.0.0+202601010000"
  "1.0.0-rc.1" "1.0.0-rc.2"
  "1.0.0-alpha" "1.0.0-alpha.1"
  "1.0.0-alpha-1" "1.0.0-beta"
  "1.0.0-rc.1" "1.0.0")

set(failures "")
list(LENGTH ordered_pairs count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET ordered_pairs ${i} older)
  list(GET ordered_pairs ${j} newer)
  convert("${older}" older_deb)
  convert("${newer}" newer_deb)
  execute_process(COMMAND dpkg --compare-versions "${older_deb}" lt "${newer_deb}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(APPEND failures "dpkg: ${older} (${older_deb}) is not older than ${newer} (${newer_deb})\n")
  endif()
  execute_process(COMMAND rpm --eval "%{lua:print(rpm.vercmp('${older_deb}', '${newer_deb}'))}"
                  OUTPUT_VARIABLE order OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT order STREQUAL "-1")
    string(APPEND failures "rpm: ${older} (${older_deb}) is not older than ${newer} (${newer_deb}): '${order}'\n")
  endif()
endforeach()

# What the package tools would refuse outright.
foreach(bad "1.0" "v1.0.0" "1.0.0-" "1.0.0+" "1.0.0-rc..1")
  execute_process(COMMAND "${CONVERT}" "${bad}" RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    string(APPEND failures "'${bad}' was accepted as a release version\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "package versions sort as the releases do")
