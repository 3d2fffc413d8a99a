# The include lines between the system's folders: the engine sits below the module folders and
# knows modules only through the catalogue and the node base class, except for the fixed nodes it
# owns itself; nothing below the bridge reaches up into it, and nothing below app/ and plugin/ into them.
# Usage: cmake -DROOT=<source tree> -P IncludeGraph.cmake
# Prints one line per include that breaks a rule and fails when there is any.

if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

# The fixed nodes of the engine's graph: the device input and master output, the live MIDI
# injector, the harmony node and its stem filters.
set(ENGINE_ALLOWED modules/AudioIoNodes.h modules/LiveMidiInjectorNode.h harmony/LumoHarmonyNode.h)
set(LOWER_FOLDERS engine modules harmony dsp_script)

set(violations 0)
foreach(folder ${LOWER_FOLDERS})
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" included "${line}")
      set(broken "")
      if(included MATCHES "^(ui_bridge|app|plugin)/")
        set(broken "a folder above it")
      elseif(folder STREQUAL "engine" AND included MATCHES "^(modules|harmony|dsp_script)/")
        list(FIND ENGINE_ALLOWED "${included}" allowed)
        if(allowed EQUAL -1)
          set(broken "a module folder (the engine has the catalogue, the node base class and its fixed nodes)")
        endif()
      endif()
      if(broken)
        message("${file} includes ${included}: ${broken}")
        math(EXPR violations "${violations} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) cross the folder rules")
endif()
message("include graph: the folders keep their rules")
