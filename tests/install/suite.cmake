# The installed system: `cmake --install` into a temporary root and a user install of the plug-ins into a
# temporary home, then the installed files used as a user would (window, view program, hosts), and the Debian
# package's file list. The install runs once, as a fixture the other install tests share.
set(_install_dir ${CMAKE_CURRENT_BINARY_DIR}/install)
set(_install_root ${_install_dir}/root)
set(_install_home ${_install_dir}/home)
set(_plugin_tests ${CMAKE_CURRENT_LIST_DIR}/../plugin)

add_test(NAME "install: everything installs under one prefix and a user's home, naming no build path"
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                 -DROOT=${_install_root} -DUSER_HOME=${_install_home} -P ${CMAKE_CURRENT_LIST_DIR}/InstallTree.cmake)
set_tests_properties("install: everything installs under one prefix and a user's home, naming no build path"
                     PROPERTIES FIXTURES_SETUP kavel_installed TIMEOUT 120 RESOURCE_LOCK kavel_install_tree)

if(KAVEL_NODE AND TARGET kavel-webview-host AND KAVEL_XVFB AND KAVEL_XPROP AND KAVEL_IMPORT AND KAVEL_CONVERT)
  set(test "install: the installed program shows its page, reports a missing or ended view program and keeps playing")
  add_test(NAME "${test}"
           COMMAND ${KAVEL_ISOLATED_WITH_XVFB} "-screen 0 1024x768x24 -noreset" --
                   ${KAVEL_NODE} ${CMAKE_CURRENT_LIST_DIR}/installed_window.test.mjs ${_install_root}
           WORKING_DIRECTORY ${_install_dir})
  # The view programs it ends itself go by SIGKILL; one that ends on an X error is a fault.
  set_tests_properties("${test}" PROPERTIES FIXTURES_REQUIRED kavel_installed SKIP_RETURN_CODE 77 TIMEOUT 240
                                            RESOURCE_LOCK kavel_install_tree FAIL_REGULAR_EXPRESSION "X Window System error")
endif()

foreach(name "Kavel" "Kavel FX")
  if(name STREQUAL "Kavel")
    set(category "Instrument|Synth")
  else()
    set(category "Fx")
  endif()
  set(test "install: ardour's VST3 scanner finds ${name} in the user's ~/.vst3")
  add_test(NAME "${test}"
           COMMAND ${CMAKE_COMMAND} "-DBUNDLE=${_install_home}/.vst3/${name}.vst3" "-DNAME=${name}"
                   "-DCATEGORY=${category}" -DAUDIO_IN=2 -DAUDIO_OUT=2
                   "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/installed-scan-${name}"
                   -P ${_plugin_tests}/ArdourVst3Scan.cmake)
  set_tests_properties("${test}" PROPERTIES FIXTURES_REQUIRED kavel_installed SKIP_RETURN_CODE 77)

  set(test "install: qtractor's scanner loads ${name} from the user's ~/.clap")
  add_test(NAME "${test}"
           COMMAND ${CMAKE_COMMAND} "-DPLUGIN=${_install_home}/.clap/${name}/${name}.clap" "-DEXPECT_NAME=${name}"
                   -P ${KAVEL_HOSTS_DIR}/QtractorScan.cmake)
  set_tests_properties("${test}" PROPERTIES FIXTURES_REQUIRED kavel_installed SKIP_RETURN_CODE 77)
endforeach()

set(test "install: ardour's Lua host plays test notes through the user-installed instrument")
add_test(NAME "${test}"
         COMMAND ${CMAKE_COMMAND} "-DPLUGIN_DIR=${_install_home}/.vst3" "-DMEASURE_TOOL=$<TARGET_FILE:kavel_wav_measure>"
                 "-DSCRIPT=${_plugin_tests}/lua/instrument_render.lua" -DEDITION=Kavel -DSTEPS=create,render
                 "-DPATCH=${_plugin_tests}/poly_to_master.json"
                 "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/installed-render"
                 "-DMEASURES=notes.wav --from 0.05 --length 0.3 --min-rms-db -55 --hz 440 --cents 20"
                 -P ${_plugin_tests}/ArdourLuaSession.cmake)
set_tests_properties("${test}" PROPERTIES FIXTURES_REQUIRED kavel_installed SKIP_RETURN_CODE 77 TIMEOUT 300)

set(test "install: cpack makes a Debian package holding the program, view program, page, desktop entry and four plug-ins")
add_test(NAME "${test}"
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/deb
                 -P ${CMAKE_CURRENT_LIST_DIR}/DebianPackage.cmake)
set_tests_properties("${test}" PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
