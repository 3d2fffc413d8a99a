# Browser tests: the web view layer driven in the system's Chromium through playwright-core.
add_executable(kavel-webview-fixture ${CMAKE_CURRENT_LIST_DIR}/webview_fixture.cpp)
target_link_libraries(kavel-webview-fixture PRIVATE kavel_webview)
target_compile_definitions(kavel-webview-fixture PRIVATE KAVEL_FIXTURE_DIR="${CMAKE_CURRENT_LIST_DIR}/fixture")

find_program(KAVEL_NODE node)
if(KAVEL_NODE)
  # Exit code 77 (skipped) when chromium is not on PATH; run `npm ci` in tests/e2e first.
  add_test(NAME webview_browser
           COMMAND ${KAVEL_ISOLATED} ${KAVEL_NODE} ${CMAKE_CURRENT_LIST_DIR}/webview.test.mjs $<TARGET_FILE:kavel-webview-fixture>)
  set_tests_properties(webview_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
else()
  add_test(NAME webview_browser COMMAND ${CMAKE_COMMAND} -E echo "node is not on PATH: browser test skipped")
  set_tests_properties(webview_browser PROPERTIES DISABLED TRUE)
endif()

# The embedded view program inside a JUCE window on a virtual X server, checked by a screenshot's pixels.
find_program(KAVEL_XVFB Xvfb)
find_program(KAVEL_XPROP xprop)
find_program(KAVEL_IMPORT import)
find_program(KAVEL_CONVERT convert)
if(TARGET kavel-webview-host AND KAVEL_XVFB AND KAVEL_XPROP AND KAVEL_IMPORT AND KAVEL_CONVERT)
  add_test(NAME webview_embedded_xvfb
           COMMAND ${KAVEL_WITH_XVFB} "-screen 0 1024x768x24 -noreset" --
                   ${CMAKE_CURRENT_LIST_DIR}/embedded_view_check.sh $<TARGET_FILE:kavel-webview-fixture>)
  set_tests_properties(webview_embedded_xvfb PROPERTIES TIMEOUT 240 FAIL_REGULAR_EXPRESSION "X Window System error")
else()
  add_test(NAME webview_embedded_xvfb
           COMMAND ${CMAKE_COMMAND} -E echo "webkit2gtk-4.0, Xvfb, xprop or ImageMagick missing: embedded view test skipped")
  set_tests_properties(webview_embedded_xvfb PROPERTIES DISABLED TRUE)
endif()

# The standalone program without a display, driven through its page.
if(KAVEL_NODE)
  add_test(NAME app_page_browser COMMAND ${KAVEL_ISOLATED} ${KAVEL_NODE} ${CMAKE_CURRENT_LIST_DIR}/app.test.mjs $<TARGET_FILE:Kavel>)
  set_tests_properties(app_page_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()

# The standalone program's main window on a virtual X server: the page rendered in it, hand-over, watchdog.
if(KAVEL_NODE AND TARGET kavel-webview-host AND KAVEL_XVFB AND KAVEL_XPROP AND KAVEL_IMPORT AND KAVEL_CONVERT)
  add_test(NAME app_window_xvfb
           COMMAND ${KAVEL_ISOLATED_WITH_XVFB} "-screen 0 1024x768x24 -noreset" --
                   ${KAVEL_NODE} ${CMAKE_CURRENT_LIST_DIR}/app_window.test.mjs $<TARGET_FILE:Kavel>)
  set_tests_properties(app_window_xvfb PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 FAIL_REGULAR_EXPRESSION "X Window System error")
endif()

# The patch editor: a patch built in the page plays through the standalone program on JACK's dummy driver.
if(KAVEL_NODE)
  add_test(NAME patch_editor_browser
           COMMAND ${KAVEL_ISOLATED} ${KAVEL_NODE} ${CMAKE_CURRENT_LIST_DIR}/patch_editor.test.mjs $<TARGET_FILE:Kavel>)
  set_tests_properties(patch_editor_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()

# The patch library through the page: save, reload and load a patch in Chromium.
if(KAVEL_NODE)
  add_test(NAME library_browser COMMAND ${KAVEL_ISOLATED} ${KAVEL_NODE} ${CMAKE_CURRENT_LIST_DIR}/library.test.mjs $<TARGET_FILE:Kavel>)
  set_tests_properties(library_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()

# The effect engine's sub-modes and the audio deck's tracks through the page, playing on JACK's dummy driver.
if(KAVEL_NODE)
  add_test(NAME deck_fx_browser COMMAND ${KAVEL_ISOLATED} ${KAVEL_NODE} ${CMAKE_CURRENT_LIST_DIR}/deck_fx.test.mjs $<TARGET_FILE:Kavel>)
  set_tests_properties(deck_fx_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()

# The plug-in card through the page: the hosting suite's probe VST3 scanned from the user's folder and loaded.
if(KAVEL_NODE)
  add_test(NAME plugins_browser
           COMMAND ${KAVEL_ISOLATED} ${KAVEL_NODE} ${CMAKE_CURRENT_LIST_DIR}/plugins.test.mjs $<TARGET_FILE:Kavel> ${CMAKE_BINARY_DIR}/test-plugins)
  set_tests_properties(plugins_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()

# Every control of every module panel moves the record field it names.
if(KAVEL_NODE)
  add_test(NAME module_controls_browser
           COMMAND ${KAVEL_ISOLATED} ${KAVEL_NODE} ${CMAKE_CURRENT_LIST_DIR}/module_controls.test.mjs $<TARGET_FILE:Kavel>)
  set_tests_properties(module_controls_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()

# The patch document through the page: a DSP script and a harmony progression survive save, reload and the
# library's reading.
if(KAVEL_NODE)
  add_test(NAME session_browser COMMAND ${KAVEL_ISOLATED} ${KAVEL_NODE} ${CMAKE_CURRENT_LIST_DIR}/session.test.mjs $<TARGET_FILE:Kavel>)
  set_tests_properties(session_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

# The harmony, MIDI and drum-pad panels through the page, playing on JACK's dummy driver; MIDI arrives through
# the program's test MIDI input.
if(KAVEL_NODE)
  add_test(NAME panels_browser COMMAND ${KAVEL_ISOLATED} ${KAVEL_NODE} ${CMAKE_CURRENT_LIST_DIR}/panels.test.mjs $<TARGET_FILE:Kavel>)
  set_tests_properties(panels_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()

# Every port a module's panel offers carries what it should through the engine, on JACK's dummy driver.
if(KAVEL_NODE)
  add_test(NAME module_ports_browser
           COMMAND ${KAVEL_ISOLATED} ${KAVEL_NODE} ${CMAKE_CURRENT_LIST_DIR}/module_ports.test.mjs $<TARGET_FILE:Kavel>)
  # The suite's longest test (some forty cases of a minute's patience each): started first, so the run's tail
  # does not wait for it.
  set_tests_properties(module_ports_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 COST 100)
endif()
