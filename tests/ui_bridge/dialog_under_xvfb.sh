#!/bin/bash
# Runs the audio settings dialog tests on the virtual X server, with the atoms a window manager would create.
"$(dirname "$0")/../e2e/window_manager_atoms.sh"
exec "$1" --gtest_filter='AudioSettingsDialog.*'
