# Tests run by the Python runners, which import the harness package from
# tests/. A runner whose platform or rights are missing here exits with 77,
# which every such test reports as skipped.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ZYN_HARNESS_PYTHONPATH ${CMAKE_CURRENT_LIST_DIR}/..)
set(ZYN_SKIPPED 77)

# zyn_harness_test(NAME [TIMEOUT SECONDS] SCRIPT ARG...)
function(zyn_harness_test name)
  set(command ${ARGN})
  set(timeout)
  if(ARGV1 STREQUAL "TIMEOUT")
    list(POP_FRONT command keyword seconds)
    set(timeout TIMEOUT ${seconds})
  endif()
  add_test(NAME "${name}" COMMAND Python3::Interpreter ${command})
  set_tests_properties("${name}" PROPERTIES ENVIRONMENT "PYTHONPATH=${ZYN_HARNESS_PYTHONPATH}"
                       SKIP_RETURN_CODE ${ZYN_SKIPPED} ${timeout})
endfunction()
