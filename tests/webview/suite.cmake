# The web view layer's unit tests live in kavel_tests; they need the layer itself.
target_link_libraries(kavel_tests PRIVATE kavel_webview)
