# Test code drives the deliverables, which keep the preset's own flags. The
# test code itself builds unoptimised, with the headers that nearly every test
# file reads compiled once per program, and its programs link with lld: the
# tests then build in a fraction of the time that the preset's flags take.
#
#   qv_test_code(<target> [PRECOMPILE <header>...])
function(qv_test_code target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PRECOMPILE")
  target_compile_options(${target} PRIVATE -O0)
  if(arg_PRECOMPILE)
    target_precompile_headers(${target} PRIVATE ${arg_PRECOMPILE})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
endfunction()
