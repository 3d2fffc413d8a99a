# The four plug-in deliverables in real hosts: Ardour's VST3 scanner and Lua session host, qtractor's CLAP
# scanner and our own CLAP test host; and the processor and editor in the unit executable.
set(KAVEL_PLUGIN_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kavel_tests PRIVATE kavel_plugin_shell)

set(_vst3_instrument "${KAVEL_PLUGIN_OUTPUT_DIR}/Kavel.vst3")
set(_vst3_effect "${KAVEL_PLUGIN_OUTPUT_DIR}/Kavel FX.vst3")

# name | bundle | category
foreach(edition "Kavel|${_vst3_instrument}|Instrument|Synth" "Kavel FX|${_vst3_effect}|Fx")
  string(REPLACE "|" ";" fields "${edition}")
  list(POP_FRONT fields name bundle)
  string(REPLACE ";" "|" category "${fields}")
  set(test "ardour's VST3 scanner finds ${name} with its category, buses and MIDI ports")
  add_test(NAME "${test}"
           COMMAND ${CMAKE_COMMAND} "-DBUNDLE=${bundle}" "-DNAME=${name}" "-DCATEGORY=${category}"
                   -DAUDIO_IN=2 -DAUDIO_OUT=2 "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/ardour-scan-${name}"
                   -P ${KAVEL_PLUGIN_TESTS_DIR}/ArdourVst3Scan.cmake)
  set_tests_properties("${test}" PROPERTIES SKIP_RETURN_CODE 77)
endforeach()
