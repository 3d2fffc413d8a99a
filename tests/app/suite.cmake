# The standalone program's command line and single-instance hand-over are unit-tested in kavel_tests.
target_link_libraries(kavel_tests PRIVATE kavel_app_support)
