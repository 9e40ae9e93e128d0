# Assembles the app for players (NAME and ID: -DAPP_NAME, -DAPP_ID; the demo's Tamblewick and
# tamblewick by default):
#   NAME.app/Contents/Info.plist
#   NAME.app/Contents/MacOS/ID
#   NAME.app/Contents/Resources/baseline.json   (tamblewick-publish manifest)
#   NAME.app/Contents/Resources/game/...
#   NAME.app/Contents/Resources/NAME.icns       (with -DICON=file.icns)
# Usage: cmake -DLAUNCHER=exe -DPUBLISH=exe -DGAME_DIR=dir -DBUNDLE=out/NAME.app
#              [-DBASELINE_ARGS="--version;1;--name;..."] [-DBUNDLE_ID=...] [-DAPP_NAME=...]
#              [-DAPP_ID=...] [-DVERSION=1 (the game's)] [-DBUILD_VERSION=1 (the launcher's)]
#              [-DICON=file.icns] -P app_bundle.cmake
cmake_minimum_required(VERSION 3.21)

foreach(_var LAUNCHER PUBLISH GAME_DIR BUNDLE)
  if(NOT DEFINED ${_var} OR "${${_var}}" STREQUAL "")
    message(FATAL_ERROR "app_bundle.cmake: -D${_var}=... is required")
  endif()
endforeach()
if(NOT DEFINED BASELINE_ARGS OR "${BASELINE_ARGS}" STREQUAL "")
  set(BASELINE_ARGS --version 1)
endif()
if(NOT DEFINED BUNDLE_ID OR "${BUNDLE_ID}" STREQUAL "")
  set(BUNDLE_ID com.example.tamblewick)
endif()
foreach(_pair "APP_NAME;Tamblewick" "APP_ID;tamblewick" "VERSION;1" "BUILD_VERSION;1")
  list(GET _pair 0 _var)
  if(NOT DEFINED ${_var} OR "${${_var}}" STREQUAL "")
    list(GET _pair 1 ${_var})
  endif()
endforeach()

set(_contents ${BUNDLE}/Contents)
file(MAKE_DIRECTORY ${_contents}/MacOS ${_contents}/Resources)

# The baseline manifest and the game's files as plain files, as every install carries them: a
# game folder that the launcher would refuse stops here, before anything of the old bundle is
# replaced, and the bundle holds no link into the publisher's disk.
set(OUT ${_contents}/Resources)
include(${CMAKE_CURRENT_LIST_DIR}/game_folder.cmake)

file(COPY_FILE ${LAUNCHER} ${_contents}/MacOS/${APP_ID})
file(CHMOD ${_contents}/MacOS/${APP_ID} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(WRITE ${_contents}/PkgInfo "APPL????")
set(ICON_ENTRY "")
if(DEFINED ICON AND NOT "${ICON}" STREQUAL "")
  file(COPY_FILE ${ICON} "${_contents}/Resources/${APP_NAME}.icns")
  set(ICON_ENTRY "\n  <key>CFBundleIconFile</key>\n  <string>${APP_NAME}</string>")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/Info.plist.in ${_contents}/Info.plist @ONLY)
