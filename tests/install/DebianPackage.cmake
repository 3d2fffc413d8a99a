# `cpack -G DEB` from the build folder makes one package whose file list holds the program, its view program,
# the page, the desktop entry and the four plug-in bundles in the system's plug-in folders.
#   -DBUILD_DIR=... -DWORK_DIR=...
cmake_minimum_required(VERSION 3.22)
find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG_DEB)
  message("SKIP: dpkg-deb is not installed")
  cmake_language(EXIT 77)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND cpack -G DEB -B ${WORK_DIR} WORKING_DIRECTORY ${BUILD_DIR} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(GLOB packages ${WORK_DIR}/*.deb)
list(LENGTH packages count)
if(NOT rc EQUAL 0 OR NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} packages (${rc}):\n${out}")
endif()
execute_process(COMMAND ${DPKG_DEB} --contents ${packages} OUTPUT_VARIABLE contents RESULT_VARIABLE rc)
execute_process(COMMAND ${DPKG_DEB} --field ${packages} Package Depends OUTPUT_VARIABLE fields)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb cannot read ${packages}")
endif()
foreach(path "./usr/bin/kavel" "./usr/lib/kavel/kavel-webview-host" "./usr/share/kavel/UI/index.html"
             "./usr/share/kavel/UI/js/natives.js" "./usr/share/applications/kavel.desktop"
             "./usr/share/icons/hicolor/scalable/apps/kavel.svg" "./usr/share/mime/packages/kavel.xml"
             "./usr/lib/vst3/Kavel.vst3/Contents/x86_64-linux/Kavel.so"
             "./usr/lib/vst3/Kavel.vst3/Contents/x86_64-linux/kavel-webview-host"
             "./usr/lib/vst3/Kavel.vst3/Contents/Resources/UI/index.html"
             "./usr/lib/vst3/Kavel FX.vst3/Contents/x86_64-linux/Kavel FX.so"
             "./usr/lib/vst3/Kavel FX.vst3/Contents/x86_64-linux/kavel-webview-host"
             "./usr/lib/vst3/Kavel FX.vst3/Contents/Resources/UI/index.html" "./usr/lib/clap/Kavel/Kavel.clap"
             "./usr/lib/clap/Kavel/kavel-webview-host" "./usr/lib/clap/Kavel/UI/index.html"
             "./usr/lib/clap/Kavel FX/Kavel FX.clap" "./usr/lib/clap/Kavel FX/kavel-webview-host"
             "./usr/lib/clap/Kavel FX/UI/index.html")
  string(FIND "${contents}" " ${path}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks ${path}:\n${contents}")
  endif()
endforeach()
# Nothing of the build's tests or a user's home rides along.
if(contents MATCHES "\\./home|\\.vst3/Kavel.vst3/.*test|kavel_tests")
  message(FATAL_ERROR "the package holds files it should not:\n${contents}")
endif()
if(NOT fields MATCHES "Package: kavel\n.*libwebkit2gtk-4\\.0")
  message(FATAL_ERROR "the package's fields: ${fields}")
endif()
message("${packages}: ${fields}")
