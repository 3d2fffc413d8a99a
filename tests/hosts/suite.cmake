# Plug-in hosts: our own CLAP test host and qtractor's scanner, run against a stand-in .clap built through
# kavel_add_clap.
set(KAVEL_HOSTS_DIR ${CMAKE_CURRENT_LIST_DIR})

kavel_add_clap(TARGET kavel_standin_clap OUTPUT_NAME "Kavel Stand-in"
  ID "com.tolvaaudio.kavel.standin" NAME "Kavel Stand-in" VENDOR "Tolva Audio" VERSION "1.1.0"
  DESCRIPTION "Kavel Stand-in"
  FEATURES instrument synthesizer audio-effect stereo
  SOURCES ${KAVEL_HOSTS_DIR}/StandInProcessor.cpp
  EXPORTS kavel_standin_hooks)

find_package(X11 REQUIRED)
add_executable(kavel_clap_test_host ${KAVEL_HOSTS_DIR}/ClapTestHost.cpp)
target_include_directories(kavel_clap_test_host PRIVATE ${KAVEL_CLAP_INCLUDE_DIR} ${CMAKE_SOURCE_DIR})
target_link_libraries(kavel_clap_test_host PRIVATE ${CMAKE_DL_LIBS} X11::X11 pthread)
target_compile_options(kavel_clap_test_host PRIVATE -Wall -Wextra)
# The host's operator new and malloc replace the library's, so it can count the plug-in's allocations.
set_target_properties(kavel_clap_test_host PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(kavel_clap_test_host kavel_standin_clap)

set(_standin "$<TARGET_FILE:kavel_standin_clap>")
set(_identity --id com.tolvaaudio.kavel.standin --name "Kavel Stand-in" --vendor "Tolva Audio" --version 1.1.0
              --description "Kavel Stand-in" --features instrument,synthesizer,audio-effect,stereo
              --audio-in 2 --audio-out 2)
foreach(scenario describe process params state latency-tail message-loop)
  add_test(NAME "clap host: ${scenario}" COMMAND kavel_clap_test_host ${_standin} ${scenario} ${_identity})
endforeach()
# Without a display, where JUCE tries ":0": in a namespace of its own, no other test's X server is there.
add_test(NAME "clap host: gui-size"
         COMMAND ${KAVEL_ISOLATED} $<TARGET_FILE:kavel_clap_test_host> ${_standin} gui-size ${_identity})
add_test(NAME "clap host: message-loop with timer but no fd support"
         COMMAND kavel_clap_test_host ${_standin} message-loop --no-fd)
add_test(NAME "clap host: message-loop without host timer support"
         COMMAND kavel_clap_test_host ${_standin} message-loop --no-timer)
set_tests_properties("clap host: gui-size" PROPERTIES ENVIRONMENT "DISPLAY=")

find_program(KAVEL_XVFB Xvfb)
if(KAVEL_XVFB)
  add_test(NAME "clap host: editor embeds in an X11 window"
           COMMAND ${KAVEL_WITH_XVFB} "-screen 0 1280x1024x24" -- $<TARGET_FILE:kavel_clap_test_host> ${_standin} gui-show)
endif()

add_test(NAME "qtractor scanner prints the stand-in's descriptor"
         COMMAND ${CMAKE_COMMAND} -DPLUGIN=${_standin} -DEXPECT_NAME=Kavel\ Stand-in
                 -P ${KAVEL_HOSTS_DIR}/QtractorScan.cmake)
set_tests_properties("qtractor scanner prints the stand-in's descriptor" PROPERTIES SKIP_RETURN_CODE 77)

add_test(NAME "the stand-in .clap exports only its entry and test hooks"
         COMMAND ${CMAKE_COMMAND} -DPLUGIN=${_standin} "-DEXPECT=clap_entry\\;kavel_standin_hooks"
                 -P ${KAVEL_HOSTS_DIR}/ExportedSymbols.cmake)

# Measures what a host rendered to WAV (level, pitch, gain and difference against another render).
add_executable(kavel_wav_measure ${KAVEL_HOSTS_DIR}/WavMeasure.cpp)
target_include_directories(kavel_wav_measure PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(kavel_wav_measure PRIVATE kavel_juce)
