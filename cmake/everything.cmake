# The configure preset "everything": no build of its own, one test per
# workflow preset, so that ctest runs them side by side, times each one and
# shows a workflow's output only when it fails. Each runs its workflow's steps
# through run_workflow.cmake, which puts a test step's results where the test
# command alone reads them.
enable_testing()
file(READ ${PROJECT_SOURCE_DIR}/CMakePresets.json zyn_presets)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CMakePresets.json)
string(JSON zyn_workflow_count LENGTH "${zyn_presets}" workflowPresets)
# How long one workflow (configure, build, test) may take, and how long past
# that it has to end its test step and write its results, in seconds: CTest's
# limit is both. run_workflow.cmake keeps to the first ($ZYN_WORKFLOW_LIMIT,
# when set, in its place), so that a workflow that runs out of time still
# writes what its finished tests gave.
include(${PROJECT_SOURCE_DIR}/tests/harness/limits.cmake)
zyn_limit(zyn_workflow_limit WORKFLOW)
zyn_limit(zyn_workflow_end WORKFLOW_END)
zyn_limit(zyn_runner_wind_up RUNNER_WIND_UP)
math(EXPR zyn_workflow_timeout "${zyn_workflow_limit} + ${zyn_workflow_end}")
math(EXPR zyn_last_workflow "${zyn_workflow_count} - 1")
foreach(index RANGE ${zyn_last_workflow})
  string(JSON workflow GET "${zyn_presets}" workflowPresets ${index} name)
  if(workflow STREQUAL "everything")
    continue()
  endif()
  add_test(NAME ${workflow}
           COMMAND ${CMAKE_COMMAND} -DWORKFLOW=${workflow} -DCTEST=${CMAKE_CTEST_COMMAND}
                   -DLIMIT=${zyn_workflow_limit} -DWIND_UP=${zyn_runner_wind_up}
                   -P ${PROJECT_SOURCE_DIR}/cmake/run_workflow.cmake
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${workflow} PROPERTIES TIMEOUT ${zyn_workflow_timeout})
endforeach()
# The Wine tests, the kernel guests and the documents' commands take longest; started first,
# they set the total.
set_tests_properties(win32 kernels docs PROPERTIES COST 1000)
