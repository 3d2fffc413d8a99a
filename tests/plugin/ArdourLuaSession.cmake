# Runs a Lua script in Ardour's headless session host against the built VST3 editions, with HOME in
# WORK_DIR (its own Ardour config: the Dummy backend shown, PLUGIN_DIR as the VST3 folder, a fresh scan,
# our test DSP scripts from lua/dsp in its script folder).
#   -DSCRIPT=... -DEDITION="Kavel" -DPLUGIN_DIR=... -DWORK_DIR=...
#   -DSTEPS=create,reopen    the script runs once per step, with the step's name in KAVEL_LUA_STEP, and must
#                            print that name
#   -DPATCH=file.json        after the first step, this host patch goes into the edition's saved state
#   -DPRESET=state.bin       after the first step, this state (or host patch) becomes the edition's user preset
#                            "Page patch", made from the preset "Empty" that the first step had Ardour save
#   -DCATALOGUE=file.xml     Kavel's plug-in catalogue (KnownPlugins.xml) in the user data folder
#   -DEXPECT=...             handed to the script as KAVEL_EXPECT (what it should observe)
#   -DMEASURE_TOOL=... -DMEASURES="a.wav --min-rms-db -40|b.wav --against a.wav ..."
#                            checks of the files the script rendered, run in the export folder
# Exit code 77 (skipped) when Ardour is not installed.
cmake_policy(SET CMP0057 NEW)
find_program(ARDOUR_LUA ardour7-lua)
set(scanner /usr/lib/ardour7/ardour-vst3-scanner)
if(NOT ARDOUR_LUA OR NOT EXISTS ${scanner})
  message("SKIP: Ardour 7 is not installed (apt-get install ardour)")
  cmake_language(EXIT 77)
endif()
if(NOT STEPS)
  set(STEPS create,reopen)
endif()
string(REPLACE "," ";" STEPS "${STEPS}")

get_filename_component(lua_dir ${CMAKE_CURRENT_LIST_DIR}/lua ABSOLUTE)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/home/.config/ardour7 ${WORK_DIR}/export)
file(COPY ${lua_dir}/dsp/ DESTINATION ${WORK_DIR}/home/.config/ardour7/scripts)
file(WRITE ${WORK_DIR}/home/.config/ardour7/config
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<Ardour>
  <Config>
    <Option name=\"hide-dummy-backend\" value=\"0\"/>
    <Option name=\"plugin-path-vst3\" value=\"${PLUGIN_DIR}\"/>
  </Config>
</Ardour>
")
if(CATALOGUE)
  file(MAKE_DIRECTORY "${WORK_DIR}/home/.config/Tolva Audio/Kavel")
  file(COPY_FILE ${CATALOGUE} "${WORK_DIR}/home/.config/Tolva Audio/Kavel/KnownPlugins.xml")
endif()
set(ENV{HOME} ${WORK_DIR}/home)
# Ardour follows the XDG folders where they are set: a caller's own would hide this config and scan cache.
set(ENV{XDG_CONFIG_HOME} ${WORK_DIR}/home/.config)
set(ENV{XDG_CACHE_HOME} ${WORK_DIR}/home/.cache)
set(ENV{XDG_DATA_HOME} ${WORK_DIR}/home/.local/share)
set(ENV{KAVEL_SESSION_DIR} ${WORK_DIR}/session)
set(ENV{KAVEL_EXPORT_DIR} ${WORK_DIR}/export)
set(ENV{KAVEL_LUA_DIR} ${lua_dir})
set(ENV{KAVEL_EDITION} "${EDITION}")
set(ENV{KAVEL_EXPECT} "${EXPECT}")
# Ardour's Lua host lists only what its scanner has indexed.
set(ENV{LD_LIBRARY_PATH} /usr/lib/ardour7)
execute_process(COMMAND ${scanner} -f -q "${PLUGIN_DIR}/${EDITION}.vst3" RESULT_VARIABLE rc TIMEOUT 120)
unset(ENV{LD_LIBRARY_PATH})

list(GET STEPS 0 first_step)
foreach(step ${STEPS})
  set(ENV{KAVEL_LUA_STEP} ${step})
  execute_process(COMMAND ${ARDOUR_LUA} ${SCRIPT} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
                  TIMEOUT 240)
  message("${step}:\n${out}${err}")
  if(NOT rc EQUAL 0 OR NOT out MATCHES "${step}")
    message(FATAL_ERROR "${EDITION}: the Lua host's ${step} step failed (exit ${rc})")
  endif()
  if(step STREQUAL first_step AND PRESET)
    find_program(PYTHON3 python3 REQUIRED)
    set(presets "${WORK_DIR}/home/.vst3/presets/Tolva Audio/${EDITION}")
    execute_process(COMMAND ${PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/put_patch_in_session.py --preset
                            "${presets}/Empty.vstpreset" ${PRESET} "${presets}/Page patch.vstpreset"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${EDITION}: the preset could not be made from Ardour's")
    endif()
  endif()
  if(step STREQUAL first_step AND PATCH)
    find_program(PYTHON3 python3 REQUIRED)
    execute_process(COMMAND ${PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/put_patch_in_session.py
                            ${WORK_DIR}/session/kavel.ardour "${EDITION}" ${PATCH}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${EDITION}: the host patch could not be put into the saved session")
    endif()
  endif()
endforeach()

# A session that was saved and reopened must carry the plug-in's own state.
if("reopen" IN_LIST STEPS)
  file(READ ${WORK_DIR}/session/kavel.ardour session)
  if(NOT session MATCHES "<chunk>")
    message(FATAL_ERROR "${EDITION}: the saved session holds no plug-in state")
  endif()
endif()

if(MEASURES)
  string(REPLACE "|" ";" measures "${MEASURES}")
  foreach(measure ${measures})
    separate_arguments(args UNIX_COMMAND "${measure}")
    execute_process(COMMAND ${MEASURE_TOOL} ${args} WORKING_DIRECTORY ${WORK_DIR}/export RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${EDITION}: the render does not measure as expected: ${measure}")
    endif()
  endforeach()
endif()
