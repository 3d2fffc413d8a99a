# Browser tests: the web view layer driven in the system's Chromium through playwright-core.
add_executable(kavel-webview-fixture ${CMAKE_CURRENT_LIST_DIR}/webview_fixture.cpp)
target_link_libraries(kavel-webview-fixture PRIVATE kavel_webview)
target_compile_definitions(kavel-webview-fixture PRIVATE KAVEL_FIXTURE_DIR="${CMAKE_CURRENT_LIST_DIR}/fixture")

find_program(KAVEL_NODE node)
if(KAVEL_NODE)
  # Exit code 77 (skipped) when chromium is not on PATH; run `npm ci` in tests/e2e first.
  add_test(NAME webview_browser
           COMMAND ${KAVEL_NODE} ${CMAKE_CURRENT_LIST_DIR}/webview.test.mjs $<TARGET_FILE:kavel-webview-fixture>)
  set_tests_properties(webview_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
else()
  add_test(NAME webview_browser COMMAND ${CMAKE_COMMAND} -E echo "node is not on PATH: browser test skipped")
  set_tests_properties(webview_browser PROPERTIES DISABLED TRUE)
endif()
