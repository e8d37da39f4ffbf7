# Writes a copy of the schema for the full runtime, in a package of its own so
# that its classes can sit beside the lite ones in one program.
# Usage: cmake -DIN=<schema> -DOUT=<copy> -P speed_schema.cmake
cmake_minimum_required(VERSION 3.25)

function(replace_in_schema from to)
  string(FIND "${schema}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${IN}: '${from}' not found")
  endif()
  string(REPLACE "${from}" "${to}" changed "${schema}")
  set(schema "${changed}" PARENT_SCOPE)
endfunction()

file(READ "${IN}" schema)
replace_in_schema("option optimize_for = LITE_RUNTIME" "option optimize_for = SPEED")
replace_in_schema("package cefclient_messages;" "package cefclient_messages_speed;")
file(WRITE "${OUT}" "${schema}")
