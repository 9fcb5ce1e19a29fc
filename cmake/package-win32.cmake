# The Windows release: ZynMemDump-VERSION-win32.zip, holding ZynMemDump.exe
# and the user's manual README.txt (CRLF line ends), and SHA256SUMS beside it
# for the ZIP. Part of the default build; the same sources give the same bytes
# (see cmake/release_zip.py for the archive's dates).
include(${CMAKE_CURRENT_LIST_DIR}/python.cmake)

set(ZYN_RELEASE_ZIP ${PROJECT_BINARY_DIR}/ZynMemDump-${PROJECT_VERSION}-win32.zip)
set(ZYN_RELEASE_SUMS ${PROJECT_BINARY_DIR}/SHA256SUMS)
set(ZYN_MANUAL ${PROJECT_BINARY_DIR}/package/README.txt)
configure_file(${PROJECT_SOURCE_DIR}/package/README.txt ${ZYN_MANUAL} @ONLY NEWLINE_STYLE CRLF)

add_custom_command(
  OUTPUT ${ZYN_RELEASE_ZIP} ${ZYN_RELEASE_SUMS}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/release_zip.py
          --zip ${ZYN_RELEASE_ZIP} --sums ${ZYN_RELEASE_SUMS} --source-dir ${PROJECT_SOURCE_DIR}
          ZynMemDump.exe=$<TARGET_FILE:ZynMemDump> README.txt=${ZYN_MANUAL}
  DEPENDS ZynMemDump ${ZYN_MANUAL} ${PROJECT_SOURCE_DIR}/cmake/release_zip.py
  COMMENT "Packing ZynMemDump-${PROJECT_VERSION}-win32.zip and SHA256SUMS"
  VERBATIM)
add_custom_target(release_zip ALL DEPENDS ${ZYN_RELEASE_ZIP} ${ZYN_RELEASE_SUMS})
