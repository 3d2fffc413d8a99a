# Hosting other makers' plug-ins: a small VST3 of our own ("Hosting Probe") and two broken modules (one
# crashes, one hangs while examined) for the scanner, the catalogue and the hosted plug-in module tests.
set(KAVEL_TEST_PLUGIN_DIR ${CMAKE_BINARY_DIR}/test-plugins)
set(_client ${JUCE_MODULES_DIR}/juce_audio_plugin_client)
if(NOT EXISTS ${_client}/juce_audio_plugin_client_VST3.cpp)
  set(_client /usr/share/juce/modules/juce_audio_plugin_client)
endif()

set(_probe_bundle "${KAVEL_TEST_PLUGIN_DIR}/Hosting Probe.vst3")
add_library(kavel_hosting_probe MODULE
  ${CMAKE_SOURCE_DIR}/tests/hosts/HostingProbePlugin.cpp
  ${_client}/juce_audio_plugin_client_VST3.cpp
  ${_client}/juce_audio_plugin_client_utils.cpp)
target_link_libraries(kavel_hosting_probe PRIVATE kavel_juce)
string(HEX "Prbe" _probe_code)
string(HEX "Ktst" _probe_maker)
target_compile_definitions(kavel_hosting_probe PRIVATE
  JucePlugin_Build_VST3=1 JucePlugin_Build_VST=0 JucePlugin_Build_AU=0 JucePlugin_Build_AUv3=0
  JucePlugin_Build_AAX=0 JucePlugin_Build_Standalone=0 JucePlugin_Build_Unity=0 JucePlugin_Build_LV2=0
  JucePlugin_Enable_ARA=0 JUCE_SHARED_CODE=0 JUCE_VST3_CAN_REPLACE_VST2=0
  "JucePlugin_Name=\"Hosting Probe\"" "JucePlugin_Desc=\"Hosting Probe\""
  "JucePlugin_Manufacturer=\"Kavel Test Bench\"" "JucePlugin_ManufacturerWebsite=\"\"" "JucePlugin_ManufacturerEmail=\"\""
  JucePlugin_ManufacturerCode=0x${_probe_maker} JucePlugin_PluginCode=0x${_probe_code}
  JucePlugin_VSTUniqueID=JucePlugin_PluginCode
  JucePlugin_IsSynth=0 JucePlugin_IsMidiEffect=0 JucePlugin_WantsMidiInput=1 JucePlugin_ProducesMidiOutput=0
  JucePlugin_EditorRequiresKeyboardFocus=0
  JucePlugin_Version=1.0.0 "JucePlugin_VersionString=\"1.0.0\"" JucePlugin_VersionCode=0x10000
  "JucePlugin_Vst3Category=\"Fx\"" JucePlugin_VSTNumMidiInputs=16 JucePlugin_VSTNumMidiOutputs=16)
target_compile_options(kavel_hosting_probe PRIVATE -w)
set(_probe_map ${CMAKE_CURRENT_BINARY_DIR}/kavel_hosting_probe_exports.map)
file(WRITE ${_probe_map} "{ global: GetPluginFactory; ModuleEntry; ModuleExit; local: *; };\n")
target_link_options(kavel_hosting_probe PRIVATE -Wl,--version-script=${_probe_map} -Wl,--exclude-libs,ALL)
set_target_properties(kavel_hosting_probe PROPERTIES
  PREFIX "" SUFFIX ".so" OUTPUT_NAME "Hosting Probe"
  LIBRARY_OUTPUT_DIRECTORY "${_probe_bundle}/Contents/x86_64-linux"
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

foreach(kind Crashing Hanging)
  add_library(kavel_broken_${kind} MODULE ${CMAKE_SOURCE_DIR}/tests/hosts/BrokenVst3Module.c)
  if(kind STREQUAL "Hanging")
    target_compile_definitions(kavel_broken_${kind} PRIVATE KAVEL_BROKEN_HANGS=1)
  endif()
  set_target_properties(kavel_broken_${kind} PROPERTIES PREFIX "" SUFFIX ".so" OUTPUT_NAME "${kind}"
    LIBRARY_OUTPUT_DIRECTORY "${KAVEL_TEST_PLUGIN_DIR}/${kind}.vst3/Contents/x86_64-linux")
endforeach()

add_dependencies(kavel_tests kavel_hosting_probe kavel_broken_Crashing kavel_broken_Hanging Kavel)
target_compile_definitions(kavel_tests PRIVATE
  "KAVEL_TEST_PLUGIN_DIR=\"${KAVEL_TEST_PLUGIN_DIR}\""
  "KAVEL_APP_PATH=\"$<TARGET_FILE:Kavel>\""
  "KAVEL_OWN_FX_VST3=\"${CMAKE_BINARY_DIR}/plugins/Kavel FX.vst3\"")

# Editor windows need a display: these run again on a virtual X server (they skip without one).
find_program(KAVEL_XVFB Xvfb)
find_program(KAVEL_XPROP xprop)
if(KAVEL_XVFB AND KAVEL_XPROP)
  add_test(NAME "hosted plug-in editor windows on a virtual display"
           COMMAND ${KAVEL_WITH_XVFB} "-screen 0 1024x768x24 -noreset" --
                   ${CMAKE_CURRENT_LIST_DIR}/editor_windows_xvfb.sh $<TARGET_FILE:kavel_tests>)
  set_tests_properties("hosted plug-in editor windows on a virtual display" PROPERTIES TIMEOUT 120)
endif()
