# The configure preset "everything": no build of its own, one test per
# workflow preset, so that ctest runs them side by side, times each one and
# shows a workflow's output only when it fails. Each runs its workflow's steps
# through run_workflow.cmake, which puts a test step's results where the test
# command alone reads them.
enable_testing()
file(READ ${PROJECT_SOURCE_DIR}/CMakePresets.json zyn_presets)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CMakePresets.json)
string(JSON zyn_workflow_count LENGTH "${zyn_presets}" workflowPresets)
# How long one workflow (configure, build, test) may take, in seconds.
set(zyn_workflow_timeout 1200)
math(EXPR zyn_last_workflow "${zyn_workflow_count} - 1")
foreach(index RANGE ${zyn_last_workflow})
  string(JSON workflow GET "${zyn_presets}" workflowPresets ${index} name)
  if(workflow STREQUAL "everything")
    continue()
  endif()
  add_test(NAME ${workflow}
           COMMAND ${CMAKE_COMMAND} -DWORKFLOW=${workflow} -DCTEST=${CMAKE_CTEST_COMMAND}
                   -P ${PROJECT_SOURCE_DIR}/cmake/run_workflow.cmake
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${workflow} PROPERTIES TIMEOUT ${zyn_workflow_timeout})
endforeach()
# The Wine tests, the kernel guests and the documents' commands take longest; started first,
# they set the total.
set_tests_properties(win32 kernels docs PROPERTIES COST 1000)
