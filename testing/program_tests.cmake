# End-to-end tests of the storage programs: each program folder's *_test.cc
# become one test binary that runs the real program binaries against the
# local S3 server. Included by partner-apps/CMakeLists.txt.
if(NOT QRW_BUILD_TESTS OR NOT TARGET qrw_program_test_support)
  return()
endif()

# Adds the test binary `name` from this folder's *_test.cc.
function(qrw_add_program_tests name)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  # Those against the Ceph gateway go into the ceph_rgw binary (testing/rgw_fixture.h).
  list(FILTER tests EXCLUDE REGEX "_rgw_test\\.cc$")
  qrw_add_tests(${name} SOURCES ${tests} LIBS qrw_program_test_support qrw_apps_common qrw_core)
endfunction()
