#!/bin/bash
# Runs the editor window tests on the virtual X server started for them (with -noreset), after interning the
# window manager atoms JUCE expects to exist; an always-on-top window also asks for the "above" state.
set -e
"$(dirname "$0")/../e2e/window_manager_atoms.sh"
for atom in _NET_WM_STATE_ABOVE _NET_WM_STATE_SKIP_TASKBAR _NET_ACTIVE_WINDOW _NET_WM_NAME UTF8_STRING; do
    xprop -root -f "$atom" 8s -set "$atom" "kavel" && xprop -root -remove "$atom"
done
exec "$1" --gtest_filter='PluginEditorWindows.*'
