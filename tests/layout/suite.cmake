# The include rules between folders, over the tree itself and over a small tree that breaks them three
# times (an allowed fixed node and a bridge file including a module are no breaks).
add_test(NAME "include graph: the engine includes no module but its fixed nodes and nothing below includes the bridge"
         COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/IncludeGraph.cmake)

set(_kavel_bad_tree ${CMAKE_CURRENT_BINARY_DIR}/include-graph-fixture)
file(WRITE ${_kavel_bad_tree}/engine/Graph.cpp
     "#include \"engine/ModuleCatalogue.h\"\n#include \"modules/AudioIoNodes.h\"\n#include \"modules/PolyAnalogNode.h\"\n")
file(WRITE ${_kavel_bad_tree}/engine/Engine.h "#include \"ui_bridge/UpdateManager.h\"\n")
file(WRITE ${_kavel_bad_tree}/modules/Poly.cpp "#include \"engine/KavelNodeBase.h\"\n#  include \"ui_bridge/PatchJson.h\"\n")
file(WRITE ${_kavel_bad_tree}/ui_bridge/Bridge.cpp "#include \"modules/PolyAnalogNode.h\"\n")
add_test(NAME "include graph: each include that crosses a rule is named and fails the check"
         COMMAND ${CMAKE_COMMAND} -DROOT=${_kavel_bad_tree} -P ${CMAKE_CURRENT_LIST_DIR}/IncludeGraph.cmake)
set_tests_properties("include graph: each include that crosses a rule is named and fails the check"
                     PROPERTIES PASS_REGULAR_EXPRESSION "3 include\\(s\\) cross the folder rules")
