# Build settings: the public key that signs manifests, the compiled-in update bases and the
# identity text. Checked here so that a bad value fails the configure step, not a player's start.

set(TAMBLE_PUBKEY "" CACHE STRING "Ed25519 public key text (44 characters of standard base64); empty switches updating off")
set(TAMBLE_UPDATE_BASES "https://updates.tamblewick.example,http://updates.tamblewick.example,http://192.0.2.10"
    CACHE STRING "Compiled-in update base URLs, comma-separated")
set(TAMBLE_IDENTITY "tamblewick:verdane" CACHE STRING "Identity text answered at /__tamblewick (exactly 18 bytes)")

if(NOT TAMBLE_PUBKEY STREQUAL "")
  string(LENGTH "${TAMBLE_PUBKEY}" _len)
  # 32 bytes are written as 43 base64 characters and one "=".
  if(NOT _len EQUAL 44 OR NOT TAMBLE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "TAMBLE_PUBKEY must be an Ed25519 public key: 44 characters of standard base64 "
                        "that decode to 32 bytes (got \"${TAMBLE_PUBKEY}\", ${_len} characters)")
  endif()
endif()

string(LENGTH "${TAMBLE_IDENTITY}" _len)
if(NOT _len EQUAL 18)
  message(FATAL_ERROR "TAMBLE_IDENTITY must be exactly 18 bytes (got ${_len}: \"${TAMBLE_IDENTITY}\")")
endif()

foreach(_var TAMBLE_PUBKEY TAMBLE_UPDATE_BASES TAMBLE_IDENTITY)
  if("${${_var}}" MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${_var} may not contain a double quote, a backslash or a line break")
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.h.in ${PROJECT_BINARY_DIR}/generated/build_config.h @ONLY)
