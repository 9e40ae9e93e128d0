# Assembles the app for players:
#   Tamblewick.app/Contents/Info.plist
#   Tamblewick.app/Contents/MacOS/tamblewick
#   Tamblewick.app/Contents/Resources/baseline.json   (tamblewick-publish manifest)
#   Tamblewick.app/Contents/Resources/game/...
#   Tamblewick.app/Contents/Resources/Tamblewick.icns    (with -DICON=file.icns)
# Usage: cmake -DLAUNCHER=exe -DPUBLISH=exe -DGAME_DIR=dir -DBUNDLE=out/Tamblewick.app
#              [-DBASELINE_ARGS="--version;1;--name;..."] [-DBUNDLE_ID=...] [-DVERSION=1]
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
if(NOT DEFINED VERSION OR "${VERSION}" STREQUAL "")
  set(VERSION 1)
endif()

set(_contents ${BUNDLE}/Contents)
file(MAKE_DIRECTORY ${_contents}/MacOS ${_contents}/Resources)

# The baseline manifest and the game's files as plain files, as every install carries them: a
# game folder that the launcher would refuse stops here, before anything of the old bundle is
# replaced, and the bundle holds no link into the publisher's disk.
set(OUT ${_contents}/Resources)
include(${CMAKE_CURRENT_LIST_DIR}/game_folder.cmake)

file(COPY_FILE ${LAUNCHER} ${_contents}/MacOS/tamblewick)
file(CHMOD ${_contents}/MacOS/tamblewick PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(WRITE ${_contents}/PkgInfo "APPL????")
set(ICON_ENTRY "")
if(DEFINED ICON AND NOT "${ICON}" STREQUAL "")
  file(COPY_FILE ${ICON} ${_contents}/Resources/Tamblewick.icns)
  set(ICON_ENTRY "\n  <key>CFBundleIconFile</key>\n  <string>Tamblewick</string>")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/Info.plist.in ${_contents}/Info.plist @ONLY)
