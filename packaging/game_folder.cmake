# Writes the game as an install carries it: OUT/baseline.json (made by tamblewick-publish, so
# that a game folder the launcher would refuse stops the build) and OUT/game/ with the game's
# files as plain files, 0644 (symbolic links inside the game folder become copies).
# Usage: cmake -DPUBLISH=exe -DGAME_DIR=dir -DOUT=dir [-DBASELINE_ARGS="--version;1;..."] -P game_folder.cmake
cmake_minimum_required(VERSION 3.21)

foreach(_var PUBLISH GAME_DIR OUT)
  if(NOT DEFINED ${_var} OR "${${_var}}" STREQUAL "")
    message(FATAL_ERROR "game_folder.cmake: -D${_var}=... is required")
  endif()
endforeach()
if(NOT DEFINED BASELINE_ARGS OR "${BASELINE_ARGS}" STREQUAL "")
  set(BASELINE_ARGS --version 1)
endif()

file(MAKE_DIRECTORY ${OUT})
execute_process(
  COMMAND ${PUBLISH} manifest ${GAME_DIR} ${BASELINE_ARGS} -o ${OUT}/baseline.json.new
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  file(REMOVE ${OUT}/baseline.json.new)
  message(FATAL_ERROR "tamblewick-publish manifest ${GAME_DIR} failed (${_rc})")
endif()

file(REMOVE_RECURSE ${OUT}/game)
file(GLOB_RECURSE _files LIST_DIRECTORIES false FOLLOW_SYMLINKS RELATIVE ${GAME_DIR} ${GAME_DIR}/*)
foreach(_rel IN LISTS _files)
  get_filename_component(_dir ${OUT}/game/${_rel} DIRECTORY)
  file(MAKE_DIRECTORY ${_dir})
  file(COPY_FILE ${GAME_DIR}/${_rel} ${OUT}/game/${_rel})
  file(CHMOD ${OUT}/game/${_rel} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
file(RENAME ${OUT}/baseline.json.new ${OUT}/baseline.json)
