# Runs Ardour's headless VST3 scanner on BUNDLE and expects it to index one plug-in with the given identity:
#   -DBUNDLE=... -DNAME=... -DCATEGORY=... -DAUDIO_IN=2 -DAUDIO_OUT=2 -DWORK_DIR=...
# The scanner exits 0 even when a bundle is broken, so its output is what counts.
# Exit code 77 (skipped) when Ardour is not installed.
set(scanner /usr/lib/ardour7/ardour-vst3-scanner)
if(NOT EXISTS ${scanner})
  message("SKIP: Ardour 7 is not installed (apt-get install ardour)")
  cmake_language(EXIT 77)
endif()
# The scanner writes its cache under HOME (and the XDG folders, which a caller may have set to its own).
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(ENV{HOME} ${WORK_DIR})
set(ENV{XDG_CONFIG_HOME} ${WORK_DIR}/.config)
set(ENV{XDG_CACHE_HOME} ${WORK_DIR}/.cache)
set(ENV{XDG_DATA_HOME} ${WORK_DIR}/.local/share)
set(ENV{LD_LIBRARY_PATH} /usr/lib/ardour7)
execute_process(COMMAND ${scanner} -f -v ${BUNDLE} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
                TIMEOUT 120)
set(out "${out}${err}")
message("scanner output:\n${out}")

set(problems "")
if(out MATCHES "\\[ERROR\\]")
  list(APPEND problems "the scanner reported an error")
endif()
if(NOT out MATCHES "Found Plugin: ${NAME}\n")
  list(APPEND problems "no \"Found Plugin: ${NAME}\"")
endif()
string(REGEX MATCH "<VST3Info [^>]*>" info "${out}")
foreach(expected
        "name=\"${NAME}\"" "vendor=\"Tolva Audio\"" "category=\"${CATEGORY}\"" "version=\"1.1.0\""
        "n_inputs=\"${AUDIO_IN}\"" "n_outputs=\"${AUDIO_OUT}\"" "n_midi_inputs=\"1\"" "n_midi_outputs=\"1\"")
  string(FIND "${info}" "${expected}" at)
  if(at EQUAL -1)
    list(APPEND problems "the index lacks ${expected}")
  endif()
endforeach()
if(problems)
  string(REPLACE ";" "\n  " problems "${problems}")
  message(FATAL_ERROR "Ardour's scanner on ${BUNDLE}:\n  ${problems}")
endif()
