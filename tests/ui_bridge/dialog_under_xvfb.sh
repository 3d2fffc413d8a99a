#!/bin/bash
# Runs the unit tests that need a display on the virtual X server, with the atoms a window manager would
# create. Usage: dialog_under_xvfb.sh <kavel_tests> [gtest filter, default the audio settings dialog's]
"$(dirname "$0")/../e2e/window_manager_atoms.sh"
exec "$1" --gtest_filter="${2:-AudioSettingsDialog.*}"
