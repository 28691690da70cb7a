# corvanta_package_version(<semantic version> <out variable>)
#
# The version the packages carry for a release version, computed by the same
# function the updater uses to know which package a release must come as
# (platform/updater/package_version.cpp, on the updater's version grammar in
# version.cpp, through tools/package_version): the rule is written once. The
# tool is compiled and run here, at configure time, because the packages' file
# names, changelogs and CPack settings need the result before anything is
# built; it needs only those sources, the results header and the formatting.
function(corvanta_package_version version out)
  set(sources "${PROJECT_SOURCE_DIR}/tools/package_version/main.cpp"
              "${PROJECT_SOURCE_DIR}/platform/updater/package_version.cpp"
              "${PROJECT_SOURCE_DIR}/platform/updater/version.cpp")
  set(includes "${PROJECT_SOURCE_DIR}/platform/updater/include" "${PROJECT_SOURCE_DIR}/base/include")
  set(libraries)
  if(CORVANTA_FORMAT_LIBRARY)
    list(APPEND includes "${PROJECT_SOURCE_DIR}/compat")
    set(libraries LINK_LIBRARIES ${CORVANTA_FORMAT_LIBRARY})
  endif()
  try_run(run_status compile_ok "${CMAKE_BINARY_DIR}/package-version-probe"
    SOURCES ${sources}
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${includes}"
    ${libraries}
    CXX_STANDARD 23
    COMPILE_OUTPUT_VARIABLE compile_output
    RUN_OUTPUT_VARIABLE converted
    ARGS "${version}")
  if(NOT compile_ok)
    message(FATAL_ERROR "could not build the package-version tool:\n${compile_output}")
  endif()
  if(NOT run_status EQUAL 0)
    message(FATAL_ERROR "'${version}' is not a semantic version")
  endif()
  string(STRIP "${converted}" converted)
  set(${out} "${converted}" PARENT_SCOPE)
endfunction()
