# The Python that the build and the tests run: the interpreter that python3
# runs here, named by its own path. Where python3 is a version manager's shim
# (pyenv's is a shell script that looks the version up anew each time), every
# start costs a tenth of a second of a processor or more before Python begins,
# and the tests start a Python for nearly every test; the interpreter the shim
# chose, named once here, starts at once. A Python3_EXECUTABLE given to the
# configure is kept as it is.
include_guard(GLOBAL)
if(NOT DEFINED Python3_EXECUTABLE)
  find_program(zyn_python3 python3)
  if(zyn_python3)
    execute_process(COMMAND ${zyn_python3} -c "import sys; print(sys.executable)"
                    OUTPUT_VARIABLE zyn_python_itself OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE zyn_python_status ERROR_QUIET)
    if(zyn_python_status EQUAL 0 AND IS_ABSOLUTE "${zyn_python_itself}"
       AND EXISTS "${zyn_python_itself}")
      set(Python3_EXECUTABLE "${zyn_python_itself}" CACHE FILEPATH
          "the Python interpreter, the one python3 runs (cmake/python.cmake)")
    endif()
  endif()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter GLOBAL)
