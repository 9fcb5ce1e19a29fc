# Runs one workflow preset's steps as `cmake --workflow --preset` does, in
# order until one fails, for the configure preset "everything":
#
#   cmake -DWORKFLOW=NAME -DCTEST=PATH [-DLIMIT=SECONDS -DWIND_UP=SECONDS]
#         -P run_workflow.cmake   (in the source folder)
#
# With ZYN_TEST_RESULTS set in the environment, a test step writes its JUnit
# results to $ZYN_TEST_RESULTS/NAME.xml instead of its build folder's
# junit.xml: the test command reads its totals from a folder that only its
# own run writes, so that another ctest run in the same build folder (even a
# `ctest -N`) cannot stand in for this one's results. Each step's start and
# time go to $ZYN_TEST_RESULTS/NAME.steps, lines "start TYPE EPOCH", "took
# TYPE SECONDS" and last "ended passed" or "ended failed", for the progress
# and the table that the test command shows (tools/workflow_progress.py).
#
# The workflow keeps to LIMIT seconds in all ($ZYN_WORKFLOW_LIMIT in its
# place, when set): a configure or build step is ended then, and the test
# step stops there (ctest --stop-time), which fails the test then running
# and writes the results of those that finished. A runner of the harness
# ends itself WIND_UP seconds before (ZYN_RUN_DEADLINE, harness.entry; at
# most half the time left for the tests), so that the case it was in keeps
# what it saw.
cmake_minimum_required(VERSION 3.25)

if(DEFINED ENV{ZYN_WORKFLOW_LIMIT})
  set(LIMIT $ENV{ZYN_WORKFLOW_LIMIT})
endif()
if(DEFINED LIMIT AND NOT LIMIT MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "workflow ${WORKFLOW}: its limit is no whole number of seconds: ${LIMIT}")
endif()
if(NOT DEFINED WIND_UP)
  set(WIND_UP 0)
endif()
string(TIMESTAMP started "%s")
set(steps_file)
if(DEFINED ENV{ZYN_TEST_RESULTS})
  set(steps_file $ENV{ZYN_TEST_RESULTS}/${WORKFLOW}.steps)
  file(WRITE ${steps_file} "")
endif()
# The workflow's end: a line "ended passed" or "ended failed" in the steps
# file, and a failure with `why` unless it is empty.
macro(zyn_workflow_ended why)
  if(steps_file)
    if("${why}" STREQUAL "")
      file(APPEND ${steps_file} "ended passed\n")
    else()
      file(APPEND ${steps_file} "ended failed\n")
    endif()
  endif()
  if(NOT "${why}" STREQUAL "")
    message(FATAL_ERROR "workflow ${WORKFLOW}: ${why}")
  endif()
endmacro()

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
  string(TIMESTAMP step_started "%s")
  set(limit_args)
  if(DEFINED LIMIT)
    math(EXPR left "${started} + ${LIMIT} - ${step_started}")
    if(left LESS_EQUAL 0)
      zyn_workflow_ended("its limit of ${LIMIT} s passed before its ${type} step")
    endif()
    set(limit_args TIMEOUT ${left})
  endif()
  if(type STREQUAL "configure")
    set(command ${CMAKE_COMMAND} --preset ${preset})
  elseif(type STREQUAL "build")
    set(command ${CMAKE_COMMAND} --build --preset ${preset})
  elseif(type STREQUAL "test")
    set(command ${CTEST} --preset ${preset})
    if(DEFINED ENV{ZYN_TEST_RESULTS})
      list(APPEND command --output-junit $ENV{ZYN_TEST_RESULTS}/${WORKFLOW}.xml)
    endif()
    if(DEFINED LIMIT)
      # ctest ends its tests at the limit itself and writes its results; the
      # process gets WORKFLOW_END past it (everything.cmake) to do so.
      math(EXPR stop "${started} + ${LIMIT}")
      # At most half of what is left for the tests, when little is.
      math(EXPR wind_up_seconds "${left} / 2")
      if(wind_up_seconds GREATER WIND_UP)
        set(wind_up_seconds ${WIND_UP})
      endif()
      math(EXPR wind_up "${stop} - ${wind_up_seconds}")
      # In local time: ctest takes a zone's name after it for no time at all.
      execute_process(COMMAND date -d @${stop} +%H:%M:%S OUTPUT_VARIABLE stop_clock
                      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      set(command ${CMAKE_COMMAND} -E env ZYN_RUN_DEADLINE=${wind_up} ${command}
                  --stop-time ${stop_clock})
      set(limit_args)
    endif()
  else()
    message(FATAL_ERROR "workflow ${WORKFLOW}: a step of type ${type} is not known here")
  endif()
  message("workflow ${WORKFLOW}, step ${type} ${preset}")
  if(steps_file)
    file(APPEND ${steps_file} "start ${type} ${step_started}\n")
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE status ${limit_args})
  string(TIMESTAMP step_ended "%s")
  math(EXPR took "${step_ended} - ${step_started}")
  if(steps_file)
    file(APPEND ${steps_file} "took ${type} ${took}\n")
  endif()
  if(NOT status EQUAL 0)
    if(DEFINED LIMIT)
      # Both times here are whole seconds, cut short, and ctest stops its tests
      # at the limit itself: a step that ended in the limit's last second
      # ended with it.
      math(EXPR elapsed "${step_ended} + 1 - ${started}")
      if(elapsed GREATER_EQUAL LIMIT)
        set(kept)
        if(type STREQUAL "test")
          set(kept ": the tests that had finished count, a test still running failed (Timeout)")
        endif()
        zyn_workflow_ended("its limit of ${LIMIT} s passed in its ${type} step ${preset} (${status})${kept}")
      endif()
    endif()
    zyn_workflow_ended("${type} step ${preset} failed (${status})")
  endif()
endforeach()
zyn_workflow_ended("")
