# Runs one workflow preset's steps as `cmake --workflow --preset` does, in
# order until one fails, for the configure preset "everything":
#
#   cmake -DWORKFLOW=NAME -DCTEST=PATH -P run_workflow.cmake   (in the source folder)
#
# With ZYN_TEST_RESULTS set in the environment, a test step writes its JUnit
# results to $ZYN_TEST_RESULTS/NAME.xml instead of its build folder's
# junit.xml: the test command reads its totals from a folder that only its
# own run writes, so that another ctest run in the same build folder (even a
# `ctest -N`) cannot stand in for this one's results.
cmake_minimum_required(VERSION 3.25)

file(READ CMakePresets.json presets)
string(JSON workflow_count LENGTH "${presets}" workflowPresets)
math(EXPR last_workflow "${workflow_count} - 1")
set(steps)
foreach(index RANGE ${last_workflow})
  string(JSON name GET "${presets}" workflowPresets ${index} name)
  if(name STREQUAL WORKFLOW)
    string(JSON steps GET "${presets}" workflowPresets ${index} steps)
  endif()
endforeach()
if(NOT steps)
  message(FATAL_ERROR "no workflow preset named ${WORKFLOW}")
endif()

string(JSON step_count LENGTH "${steps}")
math(EXPR last_step "${step_count} - 1")
foreach(index RANGE ${last_step})
  string(JSON type GET "${steps}" ${index} type)
  string(JSON preset GET "${steps}" ${index} name)
  if(type STREQUAL "configure")
    set(command ${CMAKE_COMMAND} --preset ${preset})
  elseif(type STREQUAL "build")
    set(command ${CMAKE_COMMAND} --build --preset ${preset})
  elseif(type STREQUAL "test")
    set(command ${CTEST} --preset ${preset})
    if(DEFINED ENV{ZYN_TEST_RESULTS})
      list(APPEND command --output-junit $ENV{ZYN_TEST_RESULTS}/${WORKFLOW}.xml)
    endif()
  else()
    message(FATAL_ERROR "workflow ${WORKFLOW}: a step of type ${type} is not known here")
  endif()
  message("workflow ${WORKFLOW}, step ${type} ${preset}")
  execute_process(COMMAND ${command} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "workflow ${WORKFLOW}: ${type} step ${preset} failed (${status})")
  endif()
endforeach()
