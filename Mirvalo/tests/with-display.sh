#!/usr/bin/env bash
# Runs a test program of the tray application on a virtual X display of its own (Xvfb, which
# picks a free display number itself, so parallel runs never race for one), with the rendering
# pinned (Fusion, DejaVu Sans, 96 dpi) and the leak report kept clear of the system libraries'
# one-time allocations. The display ends with the program.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

export QT_QPA_PLATFORM=xcb QT_FONT_DPI=96 QT_STYLE_OVERRIDE=Fusion QT_SCALE_FACTOR=1 QT_AUTO_SCREEN_SCALE_FACTOR=0
# Qt's X connection hands strndup buffers without a terminator, as strndup allows; the strict
# string check of the test command would stop it there.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
unset WAYLAND_DISPLAY

fifo="$(mktemp -u)"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$fifo"' EXIT
read -r number <"$fifo"
export DISPLAY=":$number"
"$@"
