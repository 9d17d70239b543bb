#!/bin/sh
# Runs Pyxa Webcam App (the program given) on a display of its own under openbox and drives it
# as a user would; see CMakeLists.txt. Exit code 77 when the X tools are not installed.
set -u
app=$1
if [ "${PYXA_IN_XVFB:-}" != 1 ]; then
    for tool in xvfb-run openbox trayer xdotool xmessage xprop; do
        command -v "$tool" >/dev/null 2>&1 || { echo "skip: $tool missing" >&2; exit 77; }
    done
    PYXA_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" sh "$0" "$@"
fi

work=$(mktemp -d /tmp/pyxa-desktop.XXXXXX)
pids=""
failed=0
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $pids; do wait "$pid" 2>/dev/null || true; done
    if [ $failed = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() {
    failed=1
    echo "FAIL: $*" >&2
    import -window root "$work/screen.png" 2>/dev/null
    for w in $(xdotool search --pid "$app_pid" 2>/dev/null); do
        echo "window $w: $(xwininfo -id "$w" | grep -E 'Map State|geometry' | tr -s ' \n' ' ')" >&2
    done
    echo "--- application output" >&2
    tail -n 60 "$work/app.out" >&2
    exit 1
}
# Polls `condition` (a shell command) every 0.2 s for up to `seconds`: a bound for a hang, not a
# measure of speed.
within() {
    seconds=$1
    shift
    i=0
    while ! eval "$*"; do
        i=$((i + 1))
        [ $i -le $((seconds * 5)) ] || return 1
        sleep 0.2
    done
}
# The application's shown windows of at least (or, with "-", at most) the given size.
windows_of() {
    xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | while read -r w; do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        if [ "$1" = - ]; then
            [ "$WIDTH" -le "$2" ] && [ "$HEIGHT" -le "$3" ] && echo "$w"
        else
            [ "$WIDTH" -ge "$1" ] && [ "$HEIGHT" -ge "$2" ] && echo "$w"
        fi
    done
}
window() { windows_of 460 600 | head -n 1; }
shown() { [ -n "$(window)" ]; }
logged() { grep -q "$1" "$work/app.out"; }
# Closes the window as the user does: focused, then the window manager's close key.
close_window() {
    xdotool windowactivate --sync "$(window)" 2>/dev/null
    xdotool key alt+F4
    within 10 '! shown'
}

mkdir -p "$work/run" "$work/home" "$work/config/vendraco" "$work/data"
chmod 700 "$work/run"
printf '[General]\nExplanationShowed=true\nMixpanelAllowed=false\n' >"$work/config/vendraco/Pyxa Webcam App.conf"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/run" PYXA_RUNTIME_DIR="$work/run" PYXA_SYSTEM_LOG="$work/system.log"
export QT_QPA_PLATFORM=xcb
# The tray is an XEmbed one here, and nothing else of a desktop session is around.
unset DBUS_SESSION_BUS_ADDRESS
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"

openbox --sm-disable >"$work/openbox.out" 2>&1 &
pids="$pids $!"
within 30 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' || fail "openbox did not start"

"$app" >"$work/app.out" 2>&1 &
app_pid=$!
pids="$pids $app_pid"

# No tray host: the window opens by itself, an ordinary window.
within 60 shown || fail "the window did not open without a tray"
xprop -id "$(window)" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE && fail "the window floats above every other"

# Another program takes the focus: the window stays.
xmessage -name other -center "another program" >/dev/null 2>&1 &
other=$!
pids="$pids $other"
within 30 'xdotool search --onlyvisible --name "^other$" >/dev/null 2>&1' || fail "xmessage did not open"
xdotool windowactivate --sync "$(xdotool search --onlyvisible --name '^other$' | head -n 1)" 2>/dev/null
sleep 1
shown || fail "the window went when another program took the focus"

# Minimised, a second launch brings it back and ends with success.
xdotool windowminimize --sync "$(window)" 2>/dev/null
within 10 '! shown' || fail "the window could not be minimised"
timeout 60 "$app" >"$work/second.out" 2>&1
rc=$?
[ $rc -eq 0 ] || { cat "$work/second.out" >&2; fail "the second launch ended with $rc"; }
within 30 shown || fail "the second launch did not bring the window back"

# A tray host appears: the icon leads to the window from then on.
trayer --edge bottom --align right --widthtype pixel --width 120 --height 32 --SetDockType true \
    >"$work/trayer.out" 2>&1 &
trayer=$!
pids="$pids $trayer"
within 30 'logged "the status bar shows the icon"' || fail "the tray that appeared was not followed"
close_window || fail "the window did not close"
# The icon sits in trayer's strip at the bottom right.
icon=""
within 30 'icon=$(windows_of - 32 32 | head -n 1); [ -n "$icon" ]' || fail "no status-bar icon in the tray"
eval "$(xdotool getwindowgeometry --shell "$icon")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
within 30 shown || fail "a click on the icon did not show the window"

# The tray host goes while the window is closed: the window comes back by itself.
close_window || fail "the window did not close"
kill "$trayer"
within 30 'logged "no status bar: the window is an ordinary window"' || fail "the tray that went was not followed"
within 30 shown || fail "the window did not come back when the tray went"

kill "$app_pid"
wait "$app_pid"
echo "desktop: window kept, brought back by a second launch, tray followed both ways"
