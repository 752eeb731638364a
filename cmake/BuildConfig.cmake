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
# The agent's own version; a build for testing the self-update path sets a higher one.
set(TARVELO_VERSION "0.14.25" CACHE STRING "The agent's version (Semantic Versioning 2.0.0)")
if(NOT TARVELO_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$")
  message(FATAL_ERROR "TARVELO_VERSION must be a semantic version, not '${TARVELO_VERSION}'")
endif()
# Trusted roots for the download store, in PEM (a file read at configure time and built in);
# empty: the system's roots.
set(TARVELO_STORE_CA_FILE "" CACHE FILEPATH "PEM file of the roots that the download store's certificate must chain to")
# The public key (Ed25519, PEM) that signs the agent's own releases, read at configure time and
# built in. When set, a downloaded update is installed only if its detached signature verifies.
set(TARVELO_RELEASE_PUBLIC_KEY_FILE "" CACHE FILEPATH "PEM file of the Ed25519 key that signs agent releases")
set(TARVELO_STORE_CA_PEM "")
set(TARVELO_RELEASE_PUBLIC_KEY_PEM "")
foreach(pem_file STORE_CA RELEASE_PUBLIC_KEY)
  if(pem_file STREQUAL "STORE_CA")
    set(path "${TARVELO_STORE_CA_FILE}")
  else()
    set(path "${TARVELO_RELEASE_PUBLIC_KEY_FILE}")
  endif()
  if(NOT path STREQUAL "")
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "${path} does not exist")
    endif()
    file(READ "${path}" content)
    if(NOT content MATCHES "^-----BEGIN [A-Z ]+-----\n[A-Za-z0-9+/=\n]+-----END [A-Z ]+-----\n*$")
      message(FATAL_ERROR "${path} is not a PEM file")
    endif()
    set(TARVELO_${pem_file}_PEM "${content}")
    # A new key or roots reconfigure the build.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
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
