# zyn_limit(OUT NAME): the limit NAME of timeouts.py, where every limit of the
# tests is spelled, in seconds; a name that is not there once as a plain number
# fails the configure.
include_guard(GLOBAL)
set(zyn_limits_file ${CMAKE_CURRENT_LIST_DIR}/timeouts.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zyn_limits_file})
function(zyn_limit out name)
  file(STRINGS ${zyn_limits_file} lines REGEX "^${name} = ")
  list(LENGTH lines count)
  if(NOT count EQUAL 1 OR NOT lines MATCHES "^${name} = ([0-9]+)$")
    message(FATAL_ERROR "${zyn_limits_file}: no one line ${name} = SECONDS: ${lines}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
