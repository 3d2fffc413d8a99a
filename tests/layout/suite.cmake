# The include rules between folders, over the tree itself and over a small tree that breaks each of them.
add_test(NAME "include graph: the folders keep their include rules and form no loop"
         COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/IncludeGraph.cmake)
add_test(NAME "include graph: each include that crosses a rule and each loop is named and fails the check"
         COMMAND ${CMAKE_COMMAND} -DTREE=${CMAKE_CURRENT_BINARY_DIR}/include-graph-fixture
                 -DCHECK=${CMAKE_CURRENT_LIST_DIR}/IncludeGraph.cmake -P ${CMAKE_CURRENT_LIST_DIR}/IncludeGraphFixture.cmake)
