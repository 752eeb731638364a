# Build configuration: the built-in server endpoints and the build stamp.
# The endpoints are placeholders on the reserved .example domain; a release build sets the real ones.
set(TARVELO_PROD_SERVER "wss://sign.tarvelo.example" CACHE STRING "Production signing server (wss, no path)")
set(TARVELO_TEST_SERVER "wss://sign-test.tarvelo.example" CACHE STRING "Test signing server (wss, no path)")
set(TARVELO_DEV_SERVER "wss://sign-dev.tarvelo.example" CACHE STRING "Dev signing server (wss, no path)")
set(TARVELO_STORE_URL "https://store.tarvelo.example" CACHE STRING "Download store base URL (https)")
# The SHA-256 of each pinned component archive. A package whose digest is not set here is never
# unpacked: a release build sets all three.
set(TARVELO_UI_SHA256 "" CACHE STRING "SHA-256 of agent-ui-1.3.13-linux-x64.zip")
set(TARVELO_CORVIK_SHA256 "" CACHE STRING "SHA-256 of corvik-agent-0.9.0-linux-x64.zip")
set(TARVELO_PROVIDER_SHA256 "" CACHE STRING "SHA-256 of orvajceprov-1.4.3-linux.zip")
# Downloads are held in memory whole: the largest body the agent accepts, and how much of an
# error answer's body it reads before it stops (only the status of such an answer is used).
set(TARVELO_MAX_DOWNLOAD_BYTES "268435456" CACHE STRING "Largest download body accepted, in bytes")
set(TARVELO_MAX_ERROR_BODY_BYTES "65536" CACHE STRING "Bytes read of an error answer's body")
foreach(limit TARVELO_MAX_DOWNLOAD_BYTES TARVELO_MAX_ERROR_BODY_BYTES)
  string(LENGTH "${${limit}}" digits)
  if(NOT ${limit} MATCHES "^[1-9][0-9]*$" OR digits GREATER 12)
    message(FATAL_ERROR "${limit} must be a positive whole number of bytes below 10^12, not '${${limit}}'")
  endif()
endforeach()
# The crypto service package's entry point (fixed by that package).
set(TARVELO_CORVIK_MAIN_CLASS "tarvelo.standin.corvik.CryptoService" CACHE STRING "Main class of the crypto service")
option(TARVELO_BUILD_STAMP "Record the git commit and build time in the binary" ON)

set(TARVELO_GIT_COMMIT "")
set(TARVELO_BUILD_TIME "")
if(TARVELO_BUILD_STAMP)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE TARVELO_GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
  endif()
  string(TIMESTAMP TARVELO_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.h.in ${CMAKE_BINARY_DIR}/generated/build_config.h @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_stamp.cpp.in ${CMAKE_BINARY_DIR}/generated/build_stamp.cpp @ONLY)
