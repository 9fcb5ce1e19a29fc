# The fault matrix's groups that run on a platform ("linux" or "windows"), as
# fault_matrix.py lists them, so that the groups are named in one place.
# Further arguments go to the listing (e.g. --wine-arch win64).
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/../harness/harness.cmake)
# In the cache, as the guard reads this file once, for every folder whose
# tests run the matrix.
set(ZYN_FAULT_MATRIX ${CMAKE_CURRENT_LIST_DIR}/fault_matrix.py CACHE INTERNAL
    "the fault matrix's runner")

function(zyn_fault_groups platform out)
  zyn_harness_listing(listed ${ZYN_FAULT_MATRIX} --platform ${platform} ${ARGN} --groups)
  set(${out} ${listed} PARENT_SCOPE)
endfunction()
