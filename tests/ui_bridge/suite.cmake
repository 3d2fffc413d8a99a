# The update tests serve the version reply and the installer from a local cpp-httplib server.
pkg_check_modules(KAVEL_TEST_HTTPLIB IMPORTED_TARGET cpp-httplib)
if(KAVEL_TEST_HTTPLIB_FOUND)
  target_link_libraries(kavel_tests PRIVATE PkgConfig::KAVEL_TEST_HTTPLIB)
endif()

# The audio settings dialog needs a display: the same test binary on a virtual X server.
find_program(KAVEL_XVFB Xvfb)
find_program(KAVEL_XPROP xprop)
if(KAVEL_XVFB AND KAVEL_XPROP)
  add_test(NAME audio_settings_dialog_xvfb
           COMMAND ${KAVEL_WITH_XVFB} "-screen 0 1280x1024x24 -noreset" --
                   ${CMAKE_CURRENT_LIST_DIR}/dialog_under_xvfb.sh $<TARGET_FILE:kavel_tests>)
  set_tests_properties(audio_settings_dialog_xvfb PROPERTIES TIMEOUT 120)
endif()

# The page in the embedded view program: screenshots with its pixels, and the window without the program.
if(TARGET kavel-webview-host AND KAVEL_XVFB AND KAVEL_XPROP)
  add_test(NAME embedded_view_capture_xvfb
           COMMAND ${KAVEL_WITH_XVFB} "-screen 0 1280x1024x24 -noreset" --
                   ${CMAKE_CURRENT_LIST_DIR}/dialog_under_xvfb.sh $<TARGET_FILE:kavel_tests> "EmbeddedView.*")
  set_tests_properties(embedded_view_capture_xvfb PROPERTIES TIMEOUT 300 FAIL_REGULAR_EXPRESSION "X Window System error")
endif()
