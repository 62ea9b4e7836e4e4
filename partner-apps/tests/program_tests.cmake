# End-to-end tests of the storage programs: each program folder's *_test.cc
# become one test binary that runs the real program binaries against the
# local S3 server. Included by the program folders' CMakeLists.txt.
if(NOT QRW_BUILD_TESTS OR NOT TARGET qrw_testing)
  return()
endif()

if(NOT TARGET qrw_program_test_support)
  add_library(qrw_program_test_support STATIC
    ${CMAKE_SOURCE_DIR}/partner-apps/tests/program_runner.cc
    ${CMAKE_SOURCE_DIR}/partner-apps/tests/storage_fixture.cc)
  target_link_libraries(qrw_program_test_support PUBLIC qrw_apps_common qrw_testing GTest::gtest)
  target_compile_definitions(qrw_program_test_support PRIVATE
    QRW_UPLOAD_BIN="$<TARGET_FILE:qrw_upload>"
    QRW_LIST_BIN="$<TARGET_FILE:qrw_list>"
    QRW_DOWNLOAD_BIN="$<TARGET_FILE:qrw_download>"
    QRW_DELETE_BIN="$<TARGET_FILE:qrw_delete>")
  add_dependencies(qrw_program_test_support qrw_upload qrw_list qrw_download qrw_delete)
endif()

# Adds the test binary `name` from this folder's *_test.cc.
function(qrw_add_program_tests name)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  qrw_add_tests(${name} SOURCES ${tests} LIBS qrw_program_test_support)
endfunction()
