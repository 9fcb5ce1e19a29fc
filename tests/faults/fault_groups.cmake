# The fault matrix's groups that run on a platform ("linux" or "windows"), as
# fault_matrix.py lists them, so that the groups are named in one place.
# Further arguments go to the listing (e.g. --wine-arch win64).
include(${CMAKE_CURRENT_LIST_DIR}/../harness/harness.cmake)
set(fault_matrix ${CMAKE_CURRENT_LIST_DIR}/fault_matrix.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${fault_matrix})

function(zyn_fault_groups platform out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${ZYN_HARNESS_PYTHONPATH}
                          ${Python3_EXECUTABLE} ${fault_matrix} --platform ${platform} ${ARGN} --groups
                  OUTPUT_VARIABLE listed RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR listed STREQUAL "")
    message(FATAL_ERROR "fault_matrix.py --groups failed for ${platform} ${ARGN}: ${status}\n${listed}")
  endif()
  string(STRIP "${listed}" listed)
  string(REPLACE "\n" ";" listed "${listed}")
  set(${out} ${listed} PARENT_SCOPE)
endfunction()
