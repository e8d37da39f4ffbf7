# Properties of the discovered unit and end-to-end cases, which exist only once
# ctest has read the lists of the test programs (each directory reads its own).
# The slowest cases wait through the real tool's time-stamp pauses or for a
# server that never answers, watch processes while a slow server keeps a
# signing going, wait out the bound after a signal, send signals at many
# moments of a signing, verify many spoilt files, build Go's runtime anew or
# wait out the bound of a token's turn:
# ctest -j starts them first, so that the others run meanwhile.
set(slowest "ReplyMustBelongToTheFileAndATrustedAuthority|ServerThatNeverAnswers|AttemptWithoutAReply|SecretsAppearInNoEcho|StoppedAndResumedFromOutside|SlowCommands|EverySignalThatWouldEndTheTool|EveryByteOfTheFileIsCovered|ChangingAnyCoveredByteFails|GoPie|GoTrimpath|TurnHeldTooLong|EveryCallLeavesOneWholeFile")
foreach(case IN LISTS qvsignelf_unit_cases qvsignelf_e2e_cases)
  if(case MATCHES "${slowest}")
    set_tests_properties("${case}" PROPERTIES COST 1000)
  endif()
endforeach()
foreach(case IN LISTS qvsignelf_e2e_cases)
  set_tests_properties("${case}" PROPERTIES LABELS "signelf;e2e")
endforeach()
