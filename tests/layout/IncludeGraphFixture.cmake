# Runs the include-graph check over a small tree of its own that breaks each rule once and keeps each
# exception once, and holds the check to naming every break and nothing else.
# Usage: cmake -DTREE=<scratch folder> -DCHECK=<IncludeGraph.cmake> -P IncludeGraphFixture.cmake

cmake_minimum_required(VERSION 3.22)

file(REMOVE_RECURSE "${TREE}")
function(source path)
  list(JOIN ARGN "\n" text)
  file(WRITE "${TREE}/${path}" "${text}\n")
endfunction()

# An include per line, as the tree's own files write them.
source(engine/Graph.cpp "#include \"engine/ModuleCatalogue.h\"" "#include \"modules/AudioIoNodes.h\""
       "#include \"modules/PolyAnalogNode.h\"" "#include <juce_core/juce_core.h>")
source(engine/Engine.h "#include \"ui_bridge/UpdateManager.h\"")
source(engine/EditorFront.h "#include <memory>")
source(modules/Poly.cpp "#include \"engine/KavelNodeBase.h\"" "#  include \"ui_bridge/NativeFunctions.h\""
       "#include \"dsp_script/Vm.h\"")
source(dsp_script/Vm.h "#include \"harmony/Scale.h\"")
source(harmony/Scale.h "#include \"modules/Tables.h\"" "#include \"app/CommandLine.h\"")
source(ui_bridge/Bridge.cpp "#include \"modules/PolyAnalogNode.h\"" "#include \"engine/EditorFront.h\"")
source(ui_bridge/KavelMainComponent.h "#include \"engine/EditorFront.h\"")
source(app/Main.cpp "#include \"engine/EditorFront.h\"" "#include \"ui_bridge/KavelMainComponent.h\"")
source(plugin/Editor.cpp "#include \"plugin/Editor.h\"" "#include \"../ui_bridge/KavelMainComponent.h\"")
source(tests/ui_bridge/BridgeFixture.h "#include \"ui_bridge/KavelMainComponent.h\"")
source(tests/ui_bridge/BridgeTest.cpp "#include \"ui_bridge/BridgeFixture.h\"" "#include \"ui_bridge/NativeFunctions.h\"")
source(tests/engine/EngineTest.cpp "#include \"ui_bridge/BridgeFixture.h\"" "#include \"app/CommandLine.h\""
       "#include \"plugin/Editor.h\"")

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${TREE} -P ${CHECK} RESULT_VARIABLE result OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
message("${out}")

set(failures "")
if(result EQUAL 0)
  list(APPEND failures "the check passed a tree that breaks its rules")
endif()
set(expected
    "engine/Graph.cpp includes modules/PolyAnalogNode.h: a module folder"
    "engine/Engine.h includes ui_bridge/UpdateManager.h: the bridge"
    "modules/Poly.cpp includes ui_bridge/NativeFunctions.h: the bridge"
    "app/Main.cpp includes ui_bridge/KavelMainComponent.h: the bridge"
    "plugin/Editor.cpp includes ../ui_bridge/KavelMainComponent.h: the bridge"
    "tests/engine/EngineTest.cpp includes ui_bridge/BridgeFixture.h: the bridge"
    "harmony/Scale.h includes app/CommandLine.h: the program or the plug-in"
    "in a loop: modules -> dsp_script -> harmony -> modules (modules/Poly.cpp includes dsp_script/Vm.h, dsp_script/Vm.h includes harmony/Scale.h, harmony/Scale.h includes modules/Tables.h)"
    "8 include(s) cross the folder rules")
foreach(line IN LISTS expected)
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    list(APPEND failures "not named: ${line}")
  endif()
endforeach()
# The exceptions: the catalogue and a fixed node in the engine, the bridge's tests and their helper, the
# front header, and the tests' own includes of the program and the plug-in.
foreach(allowed "modules/AudioIoNodes.h" "engine/ModuleCatalogue.h" "tests/ui_bridge/" "includes engine/EditorFront.h"
                "tests/engine/EngineTest.cpp includes app/" "tests/engine/EngineTest.cpp includes plugin/")
  string(FIND "${out}" "${allowed}" at)
  if(NOT at EQUAL -1)
    list(APPEND failures "named though allowed: ${allowed}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" failures)
  message(FATAL_ERROR "${failures}")
endif()
