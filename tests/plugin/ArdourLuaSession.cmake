# Runs a Lua script in Ardour's headless session host against the built VST3 editions, with HOME in
# WORK_DIR (its own Ardour config: the Dummy backend shown, PLUGIN_DIR as the VST3 folder, a fresh scan).
#   -DSCRIPT=... -DEDITION="Kavel" -DPLUGIN_DIR=... -DWORK_DIR=...  (the script runs as step "create", then "reopen")
# Exit code 77 (skipped) when Ardour is not installed.
find_program(ARDOUR_LUA ardour7-lua)
set(scanner /usr/lib/ardour7/ardour-vst3-scanner)
if(NOT ARDOUR_LUA OR NOT EXISTS ${scanner})
  message("SKIP: Ardour 7 is not installed (apt-get install ardour)")
  cmake_language(EXIT 77)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/home/.config/ardour7)
file(WRITE ${WORK_DIR}/home/.config/ardour7/config
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<Ardour>
  <Config>
    <Option name=\"hide-dummy-backend\" value=\"0\"/>
    <Option name=\"plugin-path-vst3\" value=\"${PLUGIN_DIR}\"/>
  </Config>
</Ardour>
")
set(ENV{HOME} ${WORK_DIR}/home)
set(ENV{KAVEL_SESSION_DIR} ${WORK_DIR}/session)
set(ENV{KAVEL_EDITION} "${EDITION}")
# Ardour's Lua host lists only what its scanner has indexed.
set(ENV{LD_LIBRARY_PATH} /usr/lib/ardour7)
execute_process(COMMAND ${scanner} -f -q "${PLUGIN_DIR}/${EDITION}.vst3" RESULT_VARIABLE rc TIMEOUT 120)
unset(ENV{LD_LIBRARY_PATH})

foreach(step create reopen)
  set(ENV{KAVEL_LUA_STEP} ${step})
  execute_process(COMMAND ${ARDOUR_LUA} ${SCRIPT} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
                  TIMEOUT 240)
  message("${step}:\n${out}${err}")
  if(NOT rc EQUAL 0 OR NOT out MATCHES "${step}")
    message(FATAL_ERROR "${EDITION}: the Lua host's ${step} step failed (exit ${rc})")
  endif()
endforeach()
file(READ ${WORK_DIR}/session/kavel.ardour session)
if(NOT session MATCHES "<chunk>")
  message(FATAL_ERROR "${EDITION}: the saved session holds no plug-in state")
endif()
