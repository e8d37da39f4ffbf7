# Checks the dynamic symbol table and the needed libraries of a shared library:
#   cmake -DLIBRARY=<file> -DEXPECTED=<file> -DNEEDED=<lib>,... -DNM=<nm> -DREADELF=<readelf>
#         -P QvCheckExports.cmake
# EXPECTED lists the demangled names of the defined dynamic symbols, one a
# line, with std::string and std::u16string written short. NEEDED lists the
# needed libraries of our own (libqv*); system libraries are not compared.

function(_qv_compare what actual expected)
  list(SORT actual)
  list(SORT expected)
  set(extra ${actual})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${actual})
  if(extra OR missing)
    list(JOIN extra "\n  " extra)
    list(JOIN missing "\n  " missing)
    message(FATAL_ERROR "${what} of ${LIBRARY}\nunexpected:\n  ${extra}\nmissing:\n  ${missing}")
  endif()
endfunction()

function(_qv_exported_names out_var)
  execute_process(COMMAND "${NM}" -D --defined-only -C "${LIBRARY}"
    OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
  foreach(type IN ITEMS char char16_t)
    string(REPLACE
      "std::__cxx11::basic_string<${type}, std::char_traits<${type}>, std::allocator<${type}> >"
      "STRING_${type}" listing "${listing}")
  endforeach()
  string(REPLACE "STRING_char16_t" "std::u16string" listing "${listing}")
  string(REPLACE "STRING_char" "std::string" listing "${listing}")
  string(REGEX REPLACE "(^|\n)[0-9a-f]+ [A-Za-z] " "\\1" listing "${listing}")
  string(STRIP "${listing}" listing)
  string(REPLACE "\n" ";" names "${listing}")
  list(REMOVE_DUPLICATES names)
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

function(_qv_needed_libraries out_var)
  execute_process(COMMAND "${READELF}" -d "${LIBRARY}"
    OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "Shared library: \\[libqv[^]]*\\]" entries "${dynamic}")
  list(TRANSFORM entries REPLACE "Shared library: \\[(.*)\\]" "\\1")
  set(${out_var} "${entries}" PARENT_SCOPE)
endfunction()

_qv_exported_names(names)
file(STRINGS "${EXPECTED}" expected_names)
_qv_compare("exported symbols" "${names}" "${expected_names}")

_qv_needed_libraries(needed)
string(REPLACE "," ";" expected_needed "${NEEDED}")
_qv_compare("needed libraries" "${needed}" "${expected_needed}")
