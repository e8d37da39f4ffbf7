# Install-time split of a deliverable's debug information, included by the
# install code that qv_deliverable() registers:
#
#   qv_split_debug(<built file> OBJCOPY <objcopy> READELF <readelf>
#                  SYMBOLS <dir> | STRIPPED <file>)
#
# SYMBOLS installs the debug information as <dir>/.build-id/xx/yyyy.debug,
# where debuggers look it up by build ID. STRIPPED installs a copy with no
# debug information and no symbol table, and a debug link to that same file;
# the link holds the file's checksum, so the file is made beside the copy
# for the moment. Both paths are below the install prefix (and DESTDIR).

function(_qv_build_id_path input readelf out_var)
  execute_process(COMMAND "${readelf}" -n "${input}" OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${input} has no build ID")
  endif()
  set(${out_var} ".build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug" PARENT_SCOPE)
endfunction()

function(_qv_objcopy objcopy)
  execute_process(COMMAND "${objcopy}" ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

function(qv_split_debug input)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OBJCOPY;READELF;SYMBOLS;STRIPPED" "")
  set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  _qv_build_id_path("${input}" "${arg_READELF}" build_id_path)
  set(stripped "${prefix}/${arg_STRIPPED}")
  if(arg_SYMBOLS)
    set(debug "${prefix}/${arg_SYMBOLS}/${build_id_path}")
    message(STATUS "Installing: ${debug}")
  else()
    set(debug "${stripped}.split/${build_id_path}")
  endif()
  get_filename_component(debug_dir "${debug}" DIRECTORY)
  file(MAKE_DIRECTORY "${debug_dir}")
  _qv_objcopy("${arg_OBJCOPY}" --only-keep-debug "${input}" "${debug}")
  if(arg_SYMBOLS)
    file(CHMOD "${debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${debug}")
    set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
  else()
    message(STATUS "Stripping: ${stripped}")
    _qv_objcopy("${arg_OBJCOPY}" --strip-all "--add-gnu-debuglink=${debug}" "${input}" "${stripped}")
    file(REMOVE_RECURSE "${stripped}.split")
  endif()
endfunction()
