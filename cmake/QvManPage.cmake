# Install-time copy of a manual page whose .TH line leaves its date empty
# (`.TH NAME 1 "" ...`), included by the install code in signelf/:
#
#   qv_install_man_page(<page> DESTINATION <dir below the prefix>)
#
# The date is that of SOURCE_DATE_EPOCH, which string(TIMESTAMP) reads, and
# today's without it: one source date installs the same page every time.

function(qv_install_man_page page)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION" "")
  string(TIMESTAMP date "%Y-%m-%d" UTC)
  file(READ "${page}" text)
  string(REGEX REPLACE "^(\\.TH [^ \n]+ [^ \n]+ )\"\"" "\\1\"${date}\"" dated "${text}")
  if(dated STREQUAL text)
    message(FATAL_ERROR "${page} does not begin with a .TH line whose date is empty")
  endif()
  get_filename_component(name "${page}" NAME)
  set(installed "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${arg_DESTINATION}/${name}")
  message(STATUS "Installing: ${installed}")
  file(WRITE "${installed}" "${dated}")
  file(CHMOD "${installed}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${installed}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
