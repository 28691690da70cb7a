# corvanta_test_programs: every executable defined under this folder, so that
# a build made only to run the tests (the sanitizer builds) can make just
# those and nothing that only the program or the end-to-end tests need.
function(corvanta_collect_executables dir out)
  set(found)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    corvanta_collect_executables("${subdir}" below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

corvanta_collect_executables("${CMAKE_CURRENT_SOURCE_DIR}" corvanta_test_executables)
add_custom_target(corvanta_test_programs)
add_dependencies(corvanta_test_programs ${corvanta_test_executables})
