# Installs the desktop entry KAVRO_DESKTOP_ENTRY into
# <prefix>/share/applications with its Exec key set to the installed program's
# full path (the prefix is the one `cmake --install --prefix` was given), so a
# launcher without <prefix>/bin on its search path still starts it.
# Run at install time: install(CODE "set(KAVRO_DESKTOP_ENTRY ...)") first.
file(READ "${KAVRO_DESKTOP_ENTRY}" entry)
set(program "${CMAKE_INSTALL_PREFIX}/bin/kavro-desk")
# A path with blanks or the desktop entry's reserved characters is quoted,
# with ", `, $ and \ escaped; a key file then doubles every backslash.
if(program MATCHES "[ \t\"'\\\\<>~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" program "${program}")
  set(program "\"${program}\"")
  string(REPLACE "\\" "\\\\" program "${program}")
endif()
# (The regular expression's replacement reads backslashes too.)
string(REPLACE "\\" "\\\\" replacement "${program}")
string(REGEX REPLACE "\nExec=[^\n]*" "\nExec=${replacement}" entry "${entry}")
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/kavro-desk.desktop")
message(STATUS "Installing: ${target}")
file(WRITE "${target}" "${entry}")
