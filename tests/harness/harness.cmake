# Tests run by the Python runners, which import the harness package from
# tests/. A runner whose platform or rights are missing here exits with
# SKIPPED of harness/entry.py (read from there), which every such test reports
# as skipped; one whose set-up failed exits 99 and fails, its line saying
# "SET-UP FAILED" (harness/entry.py).
#
# A case that fails keeps what it saw under failed-cases/ in the build folder.
# Every such test carries its name in ZYN_HARNESS_TEST, and so does every
# process it starts, beside a mark of the ctest run. The run's last test, a
# fixture's clean-up that ctest adds to any selection of them (a bare
# `ctest -R ...` too), fails while a process of this very run is still
# running, names the test that started it, and ends it.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/python.cmake)
set(ZYN_HARNESS_PYTHONPATH ${CMAKE_CURRENT_LIST_DIR}/.. CACHE INTERNAL
    "where the runners find the harness package")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/entry.py skipped_lines REGEX "^SKIPPED =")
list(LENGTH skipped_lines skipped_count)
if(NOT skipped_count EQUAL 1 OR NOT skipped_lines MATCHES "^SKIPPED = ([0-9]+)(  #.*)?$")
  message(FATAL_ERROR "${CMAKE_CURRENT_LIST_DIR}/entry.py: no one line SKIPPED = N, a runner's "
                      "exit status when it skipped: ${skipped_lines}")
endif()
set(ZYN_SKIPPED ${CMAKE_MATCH_1} CACHE INTERNAL "a runner's exit status when it skipped")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/entry.py)

include(${CMAKE_CURRENT_LIST_DIR}/limits.cmake)
set(ZYN_HARNESS_FIXTURE zyn_harness_leftovers CACHE INTERNAL
    "the fixture whose clean-up looks for what the harness tests left running")

# zyn_harness_test(NAME [LIMIT NAME] SCRIPT ARG...): LIMIT names the limit of
# timeouts.py that is the test's CTest TIMEOUT; a TIMEOUT of seconds, a limit
# spelled outside that file, fails the configure.
function(zyn_harness_test name)
  cmake_parse_arguments(PARSE_ARGV 1 harness "" "LIMIT;TIMEOUT" "")
  if(DEFINED harness_TIMEOUT)
    message(FATAL_ERROR "zyn_harness_test(${name}): TIMEOUT ${harness_TIMEOUT} spells a limit"
                        " outside tests/harness/timeouts.py; name one of its limits with LIMIT")
  endif()
  if(NOT harness_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zyn_harness_test(${name}): no script to run")
  endif()
  if(name MATCHES ";")
    # It would split the test's environment list.
    message(FATAL_ERROR "zyn_harness_test: a test's name may not hold a semicolon: ${name}")
  endif()
  add_test(NAME "${name}" COMMAND Python3::Interpreter ${harness_UNPARSED_ARGUMENTS})
  set_tests_properties("${name}" PROPERTIES
                       ENVIRONMENT "PYTHONPATH=${ZYN_HARNESS_PYTHONPATH};ZYN_HARNESS_TEST=${name};ZYN_FAILED_CASES=${PROJECT_BINARY_DIR}/failed-cases"
                       SKIP_RETURN_CODE ${ZYN_SKIPPED}
                       FIXTURES_REQUIRED ${ZYN_HARNESS_FIXTURE})
  if(DEFINED harness_LIMIT)
    zyn_limit(seconds ${harness_LIMIT})
    set_tests_properties("${name}" PROPERTIES TIMEOUT ${seconds})
  endif()
endfunction()

# zyn_harness_listing(OUT SCRIPT ARG...): the lines a runner prints when it is
# asked for a listing (its case names, its groups), as a list, so that what
# runs where is the runner's rule alone. A runner that fails or lists
# nothing, or a line that CMake would not keep whole in a list, fails the
# configure.
function(zyn_harness_listing out script)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${ZYN_HARNESS_PYTHONPATH}
                          ${Python3_EXECUTABLE} ${script} ${ARGN}
                  OUTPUT_VARIABLE listed RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR listed STREQUAL "")
    message(FATAL_ERROR "${script} ${ARGN} failed (${status}):\n${listed}")
  endif()
  string(STRIP "${listed}" listed)
  if(listed MATCHES "[][;\\]")
    message(FATAL_ERROR "${script} ${ARGN}: a line holds [, ], ; or \\, which split a list:\n${listed}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  string(REPLACE "\n" ";" listed "${listed}")
  set(${out} ${listed} PARENT_SCOPE)
endfunction()

set(leftovers_test "harness: no process that a test of this ctest run started is still running")
add_test(NAME "${leftovers_test}" COMMAND Python3::Interpreter -m harness.leftovers --this-ctest-run)
set_tests_properties("${leftovers_test}" PROPERTIES
                     ENVIRONMENT "PYTHONPATH=${ZYN_HARNESS_PYTHONPATH}"
                     FIXTURES_CLEANUP ${ZYN_HARNESS_FIXTURE})
