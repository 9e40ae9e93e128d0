# Linux: what an install puts where, and the two packages for players.
#
# ID is the game's id (TAMBLE_APP_ID; "tamblewick" for the demo), which names every file below.
#   cmake --install BUILD --prefix PREFIX
#     PREFIX/bin/ID                               the launcher
#     PREFIX/share/ID/baseline.json, game/...     the game (its baseline)
#     PREFIX/share/applications/ID.desktop        the menu entry (Exec: PREFIX/bin/ID)
#     PREFIX/share/icons/hicolor/NxN/apps/ID.png  the game's icon, one per size N
#
#   cpack (in BUILD)
#     ID_VERSION_ARCH.deb            a system install under /usr, plus what only the package
#                                    carries: share/ID/package-managed (the launcher then leaves
#                                    its own replacement to the package manager), share/doc/ID
#                                    and share/man/man1/ID.1.gz
#     ID-VERSION-linux-ARCH.tar.gz   a per-user install, unpacked into ~/.local; its menu entry
#                                    starts ~/.local/bin/ID
#
# Install components: `app` (launcher, game, icons) and `desktop` (the entry with the install
# prefix) make a plain install; `deb` and `per-user` are left out of it and taken only by the
# package that needs them (cmake --install BUILD --component deb adds the marker by hand).

set(TAMBLE_APP_COMMENT "Verdane : la cueillette" CACHE STRING "The menu entry's comment (Linux desktop entry)")
set(TAMBLE_APP_ICON_DIR "${TAMBLE_DEMO_ICON_DIR}" CACHE PATH
    "The game's icon for Linux desktops: N.png of N x N pixels for each size N it ships (48.png at least)")
set(TAMBLE_PACKAGE_MAINTAINER "${TAMBLE_DEMO_MAINTAINER}" CACHE STRING
    "Maintainer of the .deb: \"Name <address>\"")

# The window of the browser's application mode gets its X11 class (WM_CLASS) from the launcher's
# --class=<id>, which the menu entry names so that the running game shows the game's icon, not
# the browser's (its instance name, Chromium's "127.0.0.1__index.html", is every game's).
set(TAMBLE_WM_CLASS "${TAMBLE_APP_ID}")

foreach(_var TAMBLE_APP_NAME TAMBLE_APP_COMMENT)
  if("${${_var}}" STREQUAL "" OR "${${_var}}" MATCHES "[\n\r]")
    tamble_setting_error(${_var} "must be one line of text (got \"${${_var}}\")")
  endif()
endforeach()
if(NOT TAMBLE_PACKAGE_MAINTAINER MATCHES "^[^<>\n]+ <[^<>@ \n]+@[^<> \n]+>$")
  tamble_setting_error(TAMBLE_PACKAGE_MAINTAINER "must read \"Name <address>\" (got \"${TAMBLE_PACKAGE_MAINTAINER}\")")
endif()

# The icon folder: only N.png files, each a PNG of N x N pixels for a size of the hicolor theme,
# 48 among them (the size every desktop falls back on).
set(_icon_sizes 16 22 24 32 36 48 64 72 96 128 192 256 512)
set(_icons "")
file(GLOB _icon_files LIST_DIRECTORIES true "${TAMBLE_APP_ICON_DIR}/*")
foreach(_file IN LISTS _icon_files)
  get_filename_component(_name "${_file}" NAME)
  string(REGEX MATCH "^([0-9]+)\\.png$" _m "${_name}")
  if(NOT _m OR NOT CMAKE_MATCH_1 IN_LIST _icon_sizes)
    tamble_setting_error(TAMBLE_APP_ICON_DIR "holds ${_file}, which is not N.png for a size N of ${_icon_sizes}")
  endif()
  set(_n ${CMAKE_MATCH_1})
  file(READ "${_file}" _head LIMIT 24 HEX)
  math(EXPR _want "${_n}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${_want}" 2 -1 _want)
  string(LENGTH "${_want}" _len)
  while(_len LESS 8)
    string(PREPEND _want 0)
    string(LENGTH "${_want}" _len)
  endwhile()
  string(TOLOWER "${_want}" _want)
  if(NOT _head STREQUAL "89504e470d0a1a0a0000000d49484452${_want}${_want}")
    tamble_setting_error(TAMBLE_APP_ICON_DIR "holds ${_file}, which is not a PNG image of ${_n} x ${_n} pixels")
  endif()
  list(APPEND _icons ${_n})
endforeach()
if(NOT 48 IN_LIST _icons)
  tamble_setting_error(TAMBLE_APP_ICON_DIR "(${TAMBLE_APP_ICON_DIR}) needs 48.png at least")
endif()

# The game as the install carries it, remade when the game or its options change.
set(_share ${PROJECT_BINARY_DIR}/linux-share)
file(GLOB_RECURSE _game_files CONFIGURE_DEPENDS ${TAMBLE_APP_GAME_DIR}/*)
add_custom_command(
  OUTPUT ${_share}/baseline.json
  COMMAND ${CMAKE_COMMAND} -DPUBLISH=$<TARGET_FILE:tamblewick-publish> -DGAME_DIR=${TAMBLE_APP_GAME_DIR}
          "-DBASELINE_ARGS=${TAMBLE_APP_BASELINE_ARGS}" -DOUT=${_share} -P ${CMAKE_CURRENT_SOURCE_DIR}/game_folder.cmake
  DEPENDS tamblewick-publish ${_game_files} ${CMAKE_CURRENT_SOURCE_DIR}/game_folder.cmake
  COMMENT "Making the game folder that the Linux install carries"
  VERBATIM)

# What only the .deb carries: the marker, and the copyright, changelog and manual page that
# Debian asks for (compressed as its policy says, at build time).
set(_deb ${PROJECT_BINARY_DIR}/linux-deb)
file(CONFIGURE OUTPUT ${_deb}/package-managed CONTENT
     "Installed by the system's package manager, which replaces the launcher; the launcher updates only the game.\n")
# The build's date (SOURCE_DATE_EPOCH when set, for a reproducible package).
string(TIMESTAMP TAMBLE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP TAMBLE_COPYRIGHT_YEAR "%Y" UTC)
string(TIMESTAMP TAMBLE_MANUAL_DATE "%Y-%m-%d" UTC)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog.in ${_deb}/changelog @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/copyright.in ${_deb}/copyright @ONLY)
string(TOUPPER "${TAMBLE_APP_ID}" TAMBLE_APP_ID_UPPER)
set(_man ${_deb}/${TAMBLE_APP_ID}.1)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/tamblewick.1.in ${_man} @ONLY)
add_custom_command(
  OUTPUT ${_deb}/changelog.gz ${_man}.gz
  COMMAND gzip -9 -n -k -f ${_deb}/changelog ${_man}
  # gzip gives each output its input's time; the build wants the time it was made.
  COMMAND ${CMAKE_COMMAND} -E touch ${_deb}/changelog.gz ${_man}.gz
  DEPENDS ${_deb}/changelog ${_man}
  VERBATIM)
add_custom_target(linux-share ALL DEPENDS ${_share}/baseline.json ${_deb}/changelog.gz ${_man}.gz)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS tamblewick RUNTIME DESTINATION bin COMPONENT app)
install(FILES ${_share}/baseline.json DESTINATION share/${TAMBLE_APP_ID} PERMISSIONS ${_file_mode} COMPONENT app)
install(DIRECTORY ${_share}/game DESTINATION share/${TAMBLE_APP_ID} FILE_PERMISSIONS ${_file_mode} COMPONENT app)
foreach(_n IN LISTS _icons)
  install(FILES ${TAMBLE_APP_ICON_DIR}/${_n}.png DESTINATION share/icons/hicolor/${_n}x${_n}/apps
          RENAME ${TAMBLE_APP_ID}.png PERMISSIONS ${_file_mode} COMPONENT app)
endforeach()

# The menu entry, written at install time: only then is the install prefix known.
set(TAMBLE_DESKTOP_EXEC "@TAMBLE_DESKTOP_EXEC@")  # kept for the install-time step
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/tamblewick.desktop.in ${PROJECT_BINARY_DIR}/linux-desktop/${TAMBLE_APP_ID}.desktop.in @ONLY)
foreach(_kind desktop per-user)
  set(_home OFF)
  set(_exclude "")
  if(_kind STREQUAL "per-user")
    set(_home ON)
    set(_exclude EXCLUDE_FROM_ALL)
  endif()
  install(CODE "
    set(TAMBLE_DESKTOP_TEMPLATE \"${PROJECT_BINARY_DIR}/linux-desktop/${TAMBLE_APP_ID}.desktop.in\")
    set(TAMBLE_DESKTOP_ID \"${TAMBLE_APP_ID}\")
    set(TAMBLE_DESKTOP_OUT \"${PROJECT_BINARY_DIR}/linux-desktop/${_kind}\")
    set(TAMBLE_DESKTOP_HOME ${_home})
    include(\"${CMAKE_CURRENT_SOURCE_DIR}/desktop_entry.cmake\")"
    COMPONENT ${_kind} ${_exclude})
endforeach()

install(FILES ${_deb}/package-managed DESTINATION share/${TAMBLE_APP_ID} PERMISSIONS ${_file_mode}
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${_deb}/copyright ${_deb}/changelog.gz DESTINATION share/doc/${TAMBLE_APP_ID} PERMISSIONS ${_file_mode}
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${_man}.gz DESTINATION share/man/man1 PERMISSIONS ${_file_mode}
        COMPONENT deb EXCLUDE_FROM_ALL)

# The packages. Each generator takes its own components (see packaging.cmake.in).
set(CPACK_PACKAGE_NAME ${TAMBLE_APP_ID})
set(CPACK_PACKAGE_VERSION ${TAMBLE_SELF_VERSION})
set(CPACK_PACKAGE_CONTACT "${TAMBLE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "browser game ${TAMBLE_APP_NAME} in a window of its own")
set(CPACK_PACKAGE_DESCRIPTION "${TAMBLE_APP_COMMENT}: the game in a window of its own, kept up to date
from the publisher's signed releases.
It is served from this computer (127.0.0.1) and shown in an installed
Chromium-family browser in application mode, or else in the default browser.")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Not "games": Debian puts the programs of that section in /usr/games, and this one is in /usr/bin.
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "chromium | chromium-browser | google-chrome-stable | microsoft-edge-stable | brave-browser, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "zenity | kdialog")
set(CPACK_ARCHIVE_FILE_NAME "${TAMBLE_APP_ID}-${TAMBLE_SELF_VERSION}-${TAMBLE_PLATFORM_KEY}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging.cmake.in ${PROJECT_BINARY_DIR}/CPackPerGenerator.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackPerGenerator.cmake)
include(CPack)

# The install into temporary prefixes, and the launchers started from there (the keyed builds of
# src/app stand in for a publisher's build).
tamble_test(linux_install_test
  SOURCES linux_install_test.cpp
  DEPS manifest tamble_testing CURL::libcurl)
if(TARGET linux_install_test)
  add_dependencies(linux_install_test linux-share tamblewick tamblewick-keyed tamblewick-keyed-v2 tamblewick-publish)
  target_compile_definitions(linux_install_test PRIVATE
    TAMBLE_CMAKE_COMMAND="${CMAKE_COMMAND}"
    TAMBLE_APP_ICON_DIR="${TAMBLE_APP_ICON_DIR}"
    TAMBLE_APP_GAME_DIR="${TAMBLE_APP_GAME_DIR}"
    TAMBLE_APP_NAME="${TAMBLE_APP_NAME}"
    TAMBLE_LAUNCHER_EXE="$<TARGET_FILE:tamblewick>"
    TAMBLE_PUBLISH_EXE="$<TARGET_FILE:tamblewick-publish>"
    KEYED_LAUNCHER="$<TARGET_FILE:tamblewick-keyed>"
    KEYED_LAUNCHER_V2="$<TARGET_FILE:tamblewick-keyed-v2>"
    UPDATE_TEST_KEY="${PROJECT_SOURCE_DIR}/testing/data/update_test_key.pem")
endif()
