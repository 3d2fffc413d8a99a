# Runs qtractor's plug-in scanner on PLUGIN and expects its CLAP descriptor line:
#   CLAP|<name>|<audio ins>:<audio outs>|<midi ins>:<midi outs>|<params>:...|<flags>|<path>|<index>|<id hash>
# Exit code 77 (skipped) when qtractor is not installed.
set(scanner /usr/lib/x86_64-linux-gnu/qtractor/qtractor_plugin_scan)
if(NOT EXISTS ${scanner})
  message("SKIP: qtractor is not installed (apt-get install qtractor)")
  cmake_language(EXIT 77)
endif()
# One input file per plug-in, so tests running side by side do not feed each other's.
get_filename_component(plugin_name "${PLUGIN}" NAME_WE)
string(MAKE_C_IDENTIFIER "${plugin_name}" plugin_name)
set(input ${CMAKE_CURRENT_BINARY_DIR}/qtractor_scan_input_${plugin_name}.txt)
file(WRITE ${input} "CLAP:${PLUGIN}\n")
execute_process(COMMAND ${scanner} INPUT_FILE ${input}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)
message("scanner output: ${out}${err}")
if(NOT out MATCHES "CLAP\\|${EXPECT_NAME}\\|2:2\\|1:1\\|4:0\\|GUI,EXT,RT\\|")
  message(FATAL_ERROR "qtractor's scanner did not print the expected descriptor")
endif()
