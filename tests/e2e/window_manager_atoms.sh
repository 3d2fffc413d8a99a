#!/bin/bash
# A bare X server (Xvfb) has no window manager, so atoms JUCE only looks up and never creates are missing and
# its first window property call fails. Interning them once stands in for the window manager; the server must
# run with -noreset, or it forgets them when the last client leaves.
for atom in WM_PROTOCOLS WM_TAKE_FOCUS WM_DELETE_WINDOW _NET_WM_PING WM_CHANGE_STATE WM_STATE \
            _NET_WM_WINDOW_TYPE _NET_WM_STATE _NET_WM_STATE_HIDDEN; do
    xprop -root -f "$atom" 8s -set "$atom" "kavel" && xprop -root -remove "$atom"
done
