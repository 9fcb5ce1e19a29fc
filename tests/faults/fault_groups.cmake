# The fault matrix's groups that run on a platform ("linux" or "windows"), as
# fault_matrix.py lists them, so that the groups are named in one place.
# Further arguments go to the listing (e.g. --wine-arch win64).
include(${CMAKE_CURRENT_LIST_DIR}/../harness/harness.cmake)
set(fault_matrix ${CMAKE_CURRENT_LIST_DIR}/fault_matrix.py)

function(zyn_fault_groups platform out)
  zyn_harness_listing(listed ${fault_matrix} --platform ${platform} ${ARGN} --groups)
  set(${out} ${listed} PARENT_SCOPE)
endfunction()
