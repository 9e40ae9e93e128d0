# Build settings: the game's names (display name, id, data folder, dialog title, bundle
# identifier), its default port, the public key that signs manifests, the compiled-in update
# bases, the identity text, the launcher's own version and its platform key, and the game, icons
# and baseline that the app and the packages carry. Checked here (the packaging settings in
# packaging/) so that a bad value fails the configure step, not a player's start. A project file
# (TAMBLE_PROJECT, cmake/TambleProject.cmake) gives them all at once.

# The demo's values: each setting's default, and a project's value for a field it leaves out.
set(TAMBLE_DEMO_DEFAULT_PORT 47831)
set(TAMBLE_DEMO_UPDATE_BASES "https://updates.tamblewick.example,http://updates.tamblewick.example,http://192.0.2.10")
set(TAMBLE_DEMO_ICON_DIR "${PROJECT_SOURCE_DIR}/examples/demo/icons")
set(TAMBLE_DEMO_MAINTAINER "Tamblewick Publisher <publisher@example.com>")

include(${CMAKE_CURRENT_LIST_DIR}/TambleProject.cmake)

set(TAMBLE_APP_NAME "Tamblewick" CACHE STRING
    "The game's display name: menu entry, macOS app's file name and name")
set(TAMBLE_APP_ID "tamblewick" CACHE STRING
    "The game's short id (^[a-z][a-z0-9-]{1,38}$): program, package, menu entry, icon and share folder names")
set(TAMBLE_DATA_FOLDER "TamblewickVerdane" CACHE STRING "Name of the player's data folder (one path component)")
set(TAMBLE_DIALOG_TITLE "Tamblewick : Verdane" CACHE STRING "Title of the launcher's dialogs and error lines")
set(TAMBLE_DEFAULT_PORT ${TAMBLE_DEMO_DEFAULT_PORT} CACHE STRING "The launcher's default port (1..65535)")
set(TAMBLE_PUBKEY "" CACHE STRING "Ed25519 public key text (44 characters of standard base64); empty switches updating off")
set(TAMBLE_UPDATE_BASES "${TAMBLE_DEMO_UPDATE_BASES}" CACHE STRING "Compiled-in update base URLs, comma-separated")
set(TAMBLE_IDENTITY "tamblewick:verdane" CACHE STRING "Identity text answered at /__tamblewick (exactly 18 bytes)")
set(TAMBLE_SELF_VERSION "1" CACHE STRING "The launcher's own version (a positive integer); raise it to ship a launcher update")

string(LENGTH "${TAMBLE_APP_ID}" _len)
if(NOT TAMBLE_APP_ID MATCHES "^[a-z][a-z0-9-]+$" OR _len GREATER 39)
  tamble_setting_error(TAMBLE_APP_ID "must match ^[a-z][a-z0-9-]{1,38}$ (a Debian package name and a file name; "
                      "got \"${TAMBLE_APP_ID}\")")
endif()
if(NOT TAMBLE_DATA_FOLDER MATCHES "^[A-Za-z0-9][A-Za-z0-9 ._-]*$")
  tamble_setting_error(TAMBLE_DATA_FOLDER "must be one folder name of letters, digits, spaces, dots, dashes and "
                      "underscores (got \"${TAMBLE_DATA_FOLDER}\")")
endif()
if(NOT TAMBLE_DEFAULT_PORT MATCHES "^[1-9][0-9]*$" OR TAMBLE_DEFAULT_PORT GREATER 65535)
  tamble_setting_error(TAMBLE_DEFAULT_PORT "must be a port number from 1 to 65535 (got \"${TAMBLE_DEFAULT_PORT}\")")
endif()
foreach(_var TAMBLE_APP_NAME TAMBLE_DIALOG_TITLE)
  if("${${_var}}" STREQUAL "" OR "${${_var}}" MATCHES "[\n\r\"\\<>&]")
    tamble_setting_error(${_var} "must be one line of text without \" \\ < > & (got \"${${_var}}\")")
  endif()
endforeach()

# The platform key defaults to the build target: macOS or Linux on x86-64 or 64-bit ARM.
set(_os "")
if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(_os darwin)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(_os linux)
endif()
set(_arch "${CMAKE_SYSTEM_PROCESSOR}")
if(APPLE AND CMAKE_OSX_ARCHITECTURES)
  set(_arch "${CMAKE_OSX_ARCHITECTURES}")
endif()
string(TOLOWER "${_arch}" _arch)
if(_arch MATCHES "^(x86_64|amd64)$")
  set(_arch amd64)
elseif(_arch MATCHES "^(arm64|aarch64)$")
  set(_arch arm64)
else()
  set(_arch "")
endif()
set(_default_key "")
if(_os AND _arch)
  set(_default_key "${_os}-${_arch}")
endif()
set(TAMBLE_PLATFORM_KEY "${_default_key}" CACHE STRING
    "Key of this build in a manifest's launcher section: darwin-amd64, darwin-arm64, linux-amd64 or linux-arm64")

if(NOT TAMBLE_PUBKEY STREQUAL "")
  string(LENGTH "${TAMBLE_PUBKEY}" _len)
  # 32 bytes are written as 43 base64 characters and one "=".
  if(NOT _len EQUAL 44 OR NOT TAMBLE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=$")
    tamble_setting_error(TAMBLE_PUBKEY "must be an Ed25519 public key: 44 characters of standard base64 "
                        "that decode to 32 bytes (got \"${TAMBLE_PUBKEY}\", ${_len} characters)")
  endif()
endif()

string(LENGTH "${TAMBLE_IDENTITY}" _len)
if(NOT _len EQUAL 18)
  tamble_setting_error(TAMBLE_IDENTITY "must be exactly 18 bytes (got ${_len}: \"${TAMBLE_IDENTITY}\")")
endif()

# A positive decimal integer that fits a signed 64-bit value.
string(LENGTH "${TAMBLE_SELF_VERSION}" _len)
if(NOT TAMBLE_SELF_VERSION MATCHES "^[1-9][0-9]*$" OR _len GREATER 18)
  tamble_setting_error(TAMBLE_SELF_VERSION "must be a positive integer of at most 18 digits (got \"${TAMBLE_SELF_VERSION}\")")
endif()

if(NOT TAMBLE_PLATFORM_KEY MATCHES "^(darwin|linux)-(amd64|arm64)$")
  message(FATAL_ERROR "TAMBLE_PLATFORM_KEY must be one of darwin-amd64, darwin-arm64, linux-amd64, linux-arm64 "
                      "(got \"${TAMBLE_PLATFORM_KEY}\"; no default for the target ${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR})")
endif()

foreach(_var TAMBLE_PUBKEY TAMBLE_UPDATE_BASES TAMBLE_IDENTITY TAMBLE_APP_NAME TAMBLE_APP_ID TAMBLE_DATA_FOLDER TAMBLE_DIALOG_TITLE)
  if("${${_var}}" MATCHES "[\"\\\\\n]")
    tamble_setting_error(${_var} "may not contain a double quote, a backslash or a line break")
  endif()
endforeach()

# The settings reach the code through one generated source per program, build_info.cpp
# (declared by src/base/build_info.h): the libraries only declare them. The cache values make
# generated/build_info.cpp; a test program with other settings gets a build_info.cpp of its own
# and links the same libraries.
set(TAMBLE_BUILD_INFO_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/build_info.cpp.in)
configure_file(${TAMBLE_BUILD_INFO_TEMPLATE} ${PROJECT_BINARY_DIR}/generated/build_info.cpp @ONLY)

# tamble_build_info(TARGET [PUBKEY text] [UPDATE_BASES urls] [SELF_VERSION n]): TARGET links the
# build settings, the cache values but for those named (test programs only; not checked).
function(tamble_build_info target)
  cmake_parse_arguments(ARG "" "PUBKEY;UPDATE_BASES;SELF_VERSION" "" ${ARGN})
  set(_out ${PROJECT_BINARY_DIR}/generated/build_info.cpp)
  list(LENGTH ARGN _overrides)
  if(_overrides GREATER 0)
    foreach(_setting PUBKEY UPDATE_BASES SELF_VERSION)
      if(DEFINED ARG_${_setting})
        set(TAMBLE_${_setting} "${ARG_${_setting}}")
      endif()
    endforeach()
    set(_out ${PROJECT_BINARY_DIR}/generated/${target}/build_info.cpp)
    configure_file(${TAMBLE_BUILD_INFO_TEMPLATE} ${_out} @ONLY)
  endif()
  target_sources(${target} PRIVATE ${_out})
endfunction()
