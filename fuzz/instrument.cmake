# Included by the top CMakeLists.txt when QRW_FUZZ is on, before any target:
# everything is built with libFuzzer's coverage instrumentation and with
# AddressSanitizer and UndefinedBehaviorSanitizer, so that the fuzz targets
# see into the libraries they call. Only clang has libFuzzer.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QRW_FUZZ needs clang: configure with CC=clang CXX=clang++")
endif()
if(QRW_SANITIZE)
  message(FATAL_ERROR "QRW_FUZZ brings its own sanitizers; leave QRW_SANITIZE off")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined -gline-tables-only)
add_link_options(-fsanitize=address,undefined)
