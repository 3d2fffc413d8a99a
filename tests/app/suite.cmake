# The standalone program's command line and single-instance hand-over are unit-tested in kavel_tests.
target_link_libraries(kavel_tests PRIVATE kavel_app_support)

add_test(NAME "console modes write nothing to standard error"
         COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:Kavel> -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/console-quiet
                 -P ${CMAKE_CURRENT_LIST_DIR}/ConsoleModesQuiet.cmake)
set_tests_properties("console modes write nothing to standard error" PROPERTIES TIMEOUT 120)

# An empty DISPLAY is no display: the headless program reaches no X server, not even the ":0" JUCE falls back
# to (the test's own, in a namespace of its own).
find_program(KAVEL_XVFB Xvfb)
if(KAVEL_XVFB)
  set(test "with an empty DISPLAY the headless program connects to no X server")
  add_test(NAME "${test}"
           COMMAND ${KAVEL_ISOLATED} bash ${CMAKE_CURRENT_LIST_DIR}/empty_display_no_x.sh $<TARGET_FILE:Kavel>)
  set_tests_properties("${test}" PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
