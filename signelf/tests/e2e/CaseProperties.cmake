# Properties of the discovered end-to-end cases, which exist only once ctest
# has read the list of the test program. The slowest cases wait for a server
# that never answers, send signals at many moments of a signing or verify many
# spoilt files: ctest -j starts them first, so that the others run meanwhile.
set(slowest "HangsOnce|EverySignalThatWouldEndTheTool|EveryByteOfTheFileIsCovered|ChangingAnyCoveredByteFails|RemovingASectionFails")
foreach(case IN LISTS qvsignelf_e2e_cases)
  set(cost 1)
  if(case MATCHES "${slowest}")
    set(cost 1000)
  endif()
  set_tests_properties("${case}" PROPERTIES LABELS "signelf;e2e" COST ${cost})
endforeach()
