# The console modes write nothing to standard error, JACK's and ALSA's own messages included: run each one with
# no JACK server and no sound card, and check its standard output says what it did while standard error stays
# empty. Usage: cmake -DPROGRAM=<Kavel> -DWORK_DIR=<folder> -P ConsoleModesQuiet.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/home/.config)
set(ENV{HOME} ${WORK_DIR}/home)
set(ENV{JACK_NO_START_SERVER} 1)
set(ENV{KAVEL_WEBVIEW} external)

foreach(mode "--audio-diag|\\[DIAG\\] AudioDevice: " "--test-load|nothing-here|\\[TEST\\] No plugin matching: nothing-here"
             "--scan-plugin|VST3|${WORK_DIR}/missing.vst3|<<<TOLVA_SCAN_END>>>")
  string(REPLACE "|" ";" parts "${mode}")
  list(POP_BACK parts expected)
  execute_process(COMMAND ${PROGRAM} ${parts} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${parts}: exit ${rc}\n${out}\n${err}")
  endif()
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "${parts}: standard output lacks '${expected}':\n${out}")
  endif()
  if(NOT err STREQUAL "")
    message(FATAL_ERROR "${parts}: wrote to standard error:\n${err}")
  endif()
endforeach()
