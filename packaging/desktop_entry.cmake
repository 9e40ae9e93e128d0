# Install-time step: writes the desktop entry from its template with the command that starts the
# installed launcher, and installs it into share/applications.
#   TAMBLE_DESKTOP_TEMPLATE  the template, configured already except @TAMBLE_DESKTOP_EXEC@
#   TAMBLE_DESKTOP_ID        the game's id: the program's and the entry's file names
#   TAMBLE_DESKTOP_OUT       a folder for the finished entry before it is installed (one file
#                            per destination inside, so that installs may run side by side)
#   TAMBLE_DESKTOP_HOME      ON: the entry of the per-user archive, which starts
#                            ~/.local/bin/ID of whoever opens it (the archive does not know
#                            where it will be unpacked, and ~/.local/bin is not always on the
#                            PATH of a desktop session); OFF: <install prefix>/bin/ID
# Included by install(CODE) with CMAKE_INSTALL_PREFIX (and DESTDIR) of the install under way.

if(TAMBLE_DESKTOP_HOME)
  # The Exec key's own quoting: inside double quotes, " ` $ \ are escaped with a backslash, and
  # the key's value escapes each backslash once more.
  # The id has no character that the quoting would have to escape.
  set(_exec [[sh -c "exec \\"\\$HOME/.local/bin/@ID@\\""]])
  string(REPLACE "@ID@" "${TAMBLE_DESKTOP_ID}" _exec "${_exec}")
else()
  get_filename_component(_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  set(_exec "${_prefix}/bin/${TAMBLE_DESKTOP_ID}")
  string(REPLACE "%" "%%" _exec "${_exec}")
  if(NOT _exec MATCHES "^[A-Za-z0-9._/+%-]+$")  # quoted only when it holds more than these
    foreach(_c "\\" "\"" "`" "$")
      string(REPLACE "${_c}" "\\${_c}" _exec "${_exec}")
    endforeach()
    string(REPLACE "\\" "\\\\" _exec "${_exec}")
    set(_exec "\"${_exec}\"")
  endif()
endif()

file(READ "${TAMBLE_DESKTOP_TEMPLATE}" _entry)
string(REPLACE "@TAMBLE_DESKTOP_EXEC@" "${_exec}" _entry "${_entry}")
string(MD5 _dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(WRITE "${TAMBLE_DESKTOP_OUT}/${_dest}/${TAMBLE_DESKTOP_ID}.desktop" "${_entry}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${TAMBLE_DESKTOP_OUT}/${_dest}/${TAMBLE_DESKTOP_ID}.desktop")
