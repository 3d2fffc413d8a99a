# The standalone program's command line and single-instance hand-over are unit-tested in kavel_tests.
target_link_libraries(kavel_tests PRIVATE kavel_app_support)

add_test(NAME "console modes write nothing to standard error"
         COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:Kavel> -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/console-quiet
                 -P ${CMAKE_CURRENT_LIST_DIR}/ConsoleModesQuiet.cmake)
set_tests_properties("console modes write nothing to standard error" PROPERTIES TIMEOUT 120)
