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

# The CLAP editions: our test host drives each through CLAP alone; qtractor's scanner loads it.
set(_clap_instrument "${KAVEL_PLUGIN_OUTPUT_DIR}/Kavel.clap")
set(_clap_effect "${KAVEL_PLUGIN_OUTPUT_DIR}/Kavel FX.clap")
add_dependencies(kavel_clap_test_host kavel_clap kavel_fx_clap)
foreach(edition instrument effect)
  if(edition STREQUAL "instrument")
    set(file "${_clap_instrument}")
    set(identity --id com.tolvaaudio.kavel --name Kavel --description Kavel
                 --features instrument,synthesizer,audio-effect,stereo)
  else()
    set(file "${_clap_effect}")
    set(identity --id com.tolvaaudio.kavelfx --name "Kavel FX" --description "Kavel FX"
                 --features audio-effect,multi-effects,stereo)
  endif()
  add_test(NAME "clap host: the ${edition} edition's descriptor and ports"
           COMMAND kavel_clap_test_host "${file}" describe ${identity} --vendor "Tolva Audio" --version 1.1.0
                   --audio-in 2 --audio-out 2)
  # Without a display, where JUCE tries ":0": in a namespace of its own, no other test's X server is there.
  add_test(NAME "clap host: the ${edition} edition processes, keeps its state and sizes its editor"
           COMMAND ${KAVEL_ISOLATED} $<TARGET_FILE:kavel_clap_test_host> "${file}" kavel --edition ${edition})
  set_tests_properties("clap host: the ${edition} edition processes, keeps its state and sizes its editor"
                       PROPERTIES ENVIRONMENT "DISPLAY=")
  add_test(NAME "the ${edition} edition's .clap exports only clap_entry"
           COMMAND ${CMAKE_COMMAND} "-DPLUGIN=${file}" "-DEXPECT=clap_entry" -P ${KAVEL_HOSTS_DIR}/ExportedSymbols.cmake)
endforeach()
# Each CLAP edition's editor embedded in a host window on a virtual X server: its screen grab shows the page
# (found in the UI folder beside the .clap), and the editor follows host sizes within its limits.
find_program(KAVEL_XVFB Xvfb)
if(KAVEL_XVFB)
  foreach(name "Kavel" "Kavel FX")
    set(test "clap host: the ${name} editor shows the page in a host window and resizes within its limits")
    add_test(NAME "${test}"
             COMMAND ${KAVEL_WITH_XVFB} "-screen 0 1600x1000x24 -noreset" --
                     $<TARGET_FILE:kavel_clap_test_host> "${KAVEL_PLUGIN_OUTPUT_DIR}/${name}.clap" kavel-editor
                     --shot "${CMAKE_CURRENT_BINARY_DIR}/${name} editor.ppm")
    # The view program ending on an X error (its window destroyed under it) is a fault even when the page showed.
    set_tests_properties("${test}" PROPERTIES TIMEOUT 300 FAIL_REGULAR_EXPRESSION "X Window System error")
  endforeach()
endif()
foreach(name "Kavel" "Kavel FX")
  set(test "qtractor's scanner prints the ${name} CLAP descriptor")
  add_test(NAME "${test}"
           COMMAND ${CMAKE_COMMAND} "-DPLUGIN=${KAVEL_PLUGIN_OUTPUT_DIR}/${name}.clap" "-DEXPECT_NAME=${name}"
                   -P ${KAVEL_HOSTS_DIR}/QtractorScan.cmake)
  set_tests_properties("${test}" PROPERTIES SKIP_RETURN_CODE 77)
endforeach()

# Ardour's Lua session host: each edition is created in a session, gets a host parameter, is saved, and comes
# back from the saved session with that value (restored from its own state blob).
foreach(name "Kavel" "Kavel FX")
  set(test "ardour's Lua host saves ${name} in a session and restores its state on reopening")
  add_test(NAME "${test}"
           COMMAND ${CMAKE_COMMAND} "-DSCRIPT=${KAVEL_PLUGIN_TESTS_DIR}/lua/state_roundtrip.lua" "-DEDITION=${name}"
                   "-DPLUGIN_DIR=${KAVEL_PLUGIN_OUTPUT_DIR}" "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/ardour-lua-${name}"
                   -P ${KAVEL_PLUGIN_TESTS_DIR}/ArdourLuaSession.cmake)
  set_tests_properties("${test}" PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()

# Ardour's Lua host loads a user preset into a running instance of each edition: the load returns and the
# host parameter saved in it comes back.
foreach(name "Kavel" "Kavel FX")
  set(test "ardour's Lua host loads a preset into a running ${name} and reads its host parameter back")
  add_test(NAME "${test}"
           COMMAND ${CMAKE_COMMAND} "-DSCRIPT=${KAVEL_PLUGIN_TESTS_DIR}/lua/preset_load.lua" "-DEDITION=${name}" -DSTEPS=load
                   "-DPLUGIN_DIR=${KAVEL_PLUGIN_OUTPUT_DIR}" "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/ardour-preset-${name}"
                   -P ${KAVEL_PLUGIN_TESTS_DIR}/ArdourLuaSession.cmake)
  set_tests_properties("${test}" PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()

# Ardour's Lua host renders: the instrument plays test notes through a restored patch (a Poly Analog into
# the master) at their pitch, and a host parameter moved from the host reaches the engine ("Spatial
# Intensity" 0 skips the spatial stage, 1 takes its 0.707 x 1.12 level); the effect with an empty patch is
# sample for sample Ardour's own pass-through.
set(_lua_render ${CMAKE_COMMAND} "-DPLUGIN_DIR=${KAVEL_PLUGIN_OUTPUT_DIR}" "-DMEASURE_TOOL=$<TARGET_FILE:kavel_wav_measure>")
set(test "ardour's Lua host plays test notes through the instrument's restored patch, and a host parameter reaches the engine")
add_test(NAME "${test}"
         COMMAND ${_lua_render} "-DSCRIPT=${KAVEL_PLUGIN_TESTS_DIR}/lua/instrument_render.lua" -DEDITION=Kavel
                 -DSTEPS=create,render "-DPATCH=${KAVEL_PLUGIN_TESTS_DIR}/poly_to_master.json"
                 "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/ardour-render-Kavel"
                 "-DMEASURES=notes.wav --from 0.05 --length 0.3 --min-rms-db -55 --hz 440 --cents 20|notes.wav --from 1.05 --length 0.3 --min-rms-db -55 --hz 440 --cents 20|notes-spatial.wav --from 1.05 --length 0.3 --against notes.wav --min-gain-db -2.5 --max-gain-db -1.5"
                 -P ${KAVEL_PLUGIN_TESTS_DIR}/ArdourLuaSession.cmake)
set_tests_properties("${test}" PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

set(test "ardour's Lua host hears the effect with an empty patch pass its input through unchanged")
add_test(NAME "${test}"
         COMMAND ${_lua_render} "-DSCRIPT=${KAVEL_PLUGIN_TESTS_DIR}/lua/effect_passthrough.lua" "-DEDITION=Kavel FX"
                 -DSTEPS=render "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/ardour-render-Kavel FX"
                 "-DMEASURES=through.wav --min-rms-db -20 --hz 1000 --cents 5 --against bypassed.wav --max-difference-db -70"
                 -P ${KAVEL_PLUGIN_TESTS_DIR}/ArdourLuaSession.cmake)
set_tests_properties("${test}" PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

# Ardour's Lua host: the harmony module's notes leave the instrument as MIDI and reach the next processor (a
# note-counting script) while the render rolls the transport; a muted harmony module sends nothing.
# patch | expect | what the test says
foreach(case "harmony_to_host.json|notes|the harmony module's notes reach the processor after the instrument"
             "harmony_muted.json|silence|a muted harmony module sends no notes out of the instrument")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 patch)
  list(GET fields 1 expect)
  list(GET fields 2 says)
  get_filename_component(stem ${patch} NAME_WE)
  set(test "ardour's Lua host: ${says}")
  add_test(NAME "${test}"
           COMMAND ${CMAKE_COMMAND} "-DSCRIPT=${KAVEL_PLUGIN_TESTS_DIR}/lua/harmony_midi_out.lua" -DEDITION=Kavel
                   -DSTEPS=create,render "-DPATCH=${KAVEL_PLUGIN_TESTS_DIR}/${patch}" -DEXPECT=${expect}
                   "-DPLUGIN_DIR=${KAVEL_PLUGIN_OUTPUT_DIR}" "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/ardour-midi-out-${stem}"
                   -P ${KAVEL_PLUGIN_TESTS_DIR}/ArdourLuaSession.cmake)
  set_tests_properties("${test}" PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()

# Ardour's Lua host reopens a session whose saved state holds a hostile host patch: one nested 100000 arrays
# deep, one with 600 modules around a synthesizer cabled to the master. The host lives, the session renders,
# and the refused patch never plays.
string(REPEAT "[" 100000 _open)
string(REPEAT "]" 100000 _close)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/hostile-deep.json "{\"modules\":${_open}${_close},\"cables\":[]}")
string(REPEAT "{\"id\":\"x\",\"type\":\"lfo\"}," 600 _many)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/hostile-huge.json
     "{\"bpm\":120,\"modules\":[${_many}{\"id\":\"p1\",\"type\":\"poly\"},{\"id\":\"m1\",\"type\":\"master\"}],\"cables\":[{\"id\":\"c1\",\"kind\":\"audio\",\"fromAct\":\"p1\",\"fromPort\":\"out\",\"toAct\":\"m1\",\"toPort\":\"in\"}]}")
foreach(kind deep huge)
  set(test "ardour's Lua host reopens a session whose Kavel state holds a ${kind} hostile patch and plays nothing of it")
  add_test(NAME "${test}"
           COMMAND ${_lua_render} "-DSCRIPT=${KAVEL_PLUGIN_TESTS_DIR}/lua/instrument_render.lua" -DEDITION=Kavel
                   -DSTEPS=create,render "-DPATCH=${CMAKE_CURRENT_BINARY_DIR}/hostile-${kind}.json" -DEXPECT=silence
                   "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/ardour-hostile-${kind}"
                   "-DMEASURES=notes.wav --from 0.05 --length 1.5 --max-rms-db -90"
                   -P ${KAVEL_PLUGIN_TESTS_DIR}/ArdourLuaSession.cmake)
  set_tests_properties("${test}" PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()

# Each CLAP edition's page in Chromium (the editor opened by our CLAP test host prints its address): a patch built
# there survives save, a new instance and load, playing the same (pitch and level) and shown again; a restored
# patch text that cannot be read is shown and kept.
find_program(KAVEL_NODE node)
if(KAVEL_NODE)
  foreach(edition instrument effect)
    if(edition STREQUAL "instrument")
      set(file "${_clap_instrument}")
    else()
      set(file "${_clap_effect}")
    endif()
    set(test "clap host: a patch built in the ${edition} edition's page comes back in a new instance from the saved state")
    add_test(NAME "${test}"
             COMMAND ${KAVEL_ISOLATED} ${KAVEL_NODE} ${KAVEL_PLUGIN_TESTS_DIR}/clap_page_session.test.mjs $<TARGET_FILE:kavel_clap_test_host>
                     "${file}" ${edition} $<TARGET_FILE:kavel_wav_measure> "${CMAKE_CURRENT_BINARY_DIR}/clap-page-${edition}")
    set_tests_properties("${test}" PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
    if(edition STREQUAL "instrument")
      # Its saved state (state.bin) is what the Ardour test below plays.
      set_tests_properties("${test}" PROPERTIES FIXTURES_SETUP kavel_page_made_state)
    endif()
  endforeach()

  # Ardour's Lua host with the instrument state that page made: loaded as a user preset into the running
  # instrument, saved by Ardour from what the instrument reports, reopened, and its patch plays test notes at
  # their pitch.
  set(test "ardour's Lua host plays the patch of a state the instrument's page made, from a session it saved itself")
  add_test(NAME "${test}"
           COMMAND ${_lua_render} "-DSCRIPT=${KAVEL_PLUGIN_TESTS_DIR}/lua/page_state_session.lua" -DEDITION=Kavel
                   -DSTEPS=create,load,render "-DPRESET=${CMAKE_CURRENT_BINARY_DIR}/clap-page-instrument/state.bin"
                   "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/ardour-page-state"
                   "-DMEASURES=notes.wav --from 0.05 --length 0.3 --min-rms-db -55 --hz 440 --cents 20|notes.wav --from 1.05 --length 0.3 --min-rms-db -55 --hz 440 --cents 20"
                   -P ${KAVEL_PLUGIN_TESTS_DIR}/ArdourLuaSession.cmake)
  set_tests_properties("${test}" PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 FIXTURES_REQUIRED kavel_page_made_state)

  # A hosted plug-in patch made in the instrument's page: the standalone program's scan catalogues Hosting Probe,
  # the page in our CLAP test host builds Probe -> DSP script -> Master and moves two of the probe's parameters,
  # and a new instance from the saved state plays the probe at the moved level through the script.
  set(test "clap host: a hosted plug-in built in the instrument's page comes back with its moved parameters")
  add_test(NAME "${test}"
           COMMAND ${KAVEL_ISOLATED} ${KAVEL_NODE} ${KAVEL_PLUGIN_TESTS_DIR}/clap_page_probe.test.mjs $<TARGET_FILE:Kavel>
                   $<TARGET_FILE:kavel_clap_test_host> "${_clap_instrument}" "${KAVEL_TEST_PLUGIN_DIR}"
                   $<TARGET_FILE:kavel_wav_measure> "${CMAKE_CURRENT_BINARY_DIR}/clap-page-probe")
  set_tests_properties("${test}" PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240 FIXTURES_SETUP kavel_page_probe_state)

  # Ardour's Lua host with that state as a user preset of the instrument, loaded into the running instance from
  # its preset list, saved by Ardour, reopened and rendered: the probe plays at the moved "Tone Pitch" (0.25,
  # 220 Hz x 4^0.25) with no notes sent, as loud as in the CLAP host's new instance (moved "Tone Level", script).
  set(test "ardour's Lua host reopens a hosted plug-in patch the page made, loaded as a preset, at its moved parameter")
  add_test(NAME "${test}"
           COMMAND ${_lua_render} "-DSCRIPT=${KAVEL_PLUGIN_TESTS_DIR}/lua/page_preset_session.lua" -DEDITION=Kavel
                   -DSTEPS=create,load,render "-DPRESET=${CMAKE_CURRENT_BINARY_DIR}/clap-page-probe/state.bin"
                   "-DCATALOGUE=${CMAKE_CURRENT_BINARY_DIR}/clap-page-probe/KnownPlugins.xml"
                   "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/ardour-page-probe"
                   "-DMEASURES=probe.wav --from 0.2 --length 0.5 --min-rms-db -40 --hz 311.13 --cents 20 --against ${CMAKE_CURRENT_BINARY_DIR}/clap-page-probe/second.wav --min-gain-db -0.5 --max-gain-db 0.5"
                   -P ${KAVEL_PLUGIN_TESTS_DIR}/ArdourLuaSession.cmake)
  set_tests_properties("${test}" PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 FIXTURES_REQUIRED kavel_page_probe_state)

  # The instrument's editor page in Chromium while our CLAP test host moves its host parameters.
  add_test(NAME "clap host: a host change of Scene Morph X moves the page's morph pad"
           COMMAND ${KAVEL_ISOLATED} ${KAVEL_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/clap_morph.test.mjs
                   $<TARGET_FILE:kavel_clap_test_host> "${_clap_instrument}")
  set_tests_properties("clap host: a host change of Scene Morph X moves the page's morph pad"
                       PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
