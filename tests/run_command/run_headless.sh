#!/bin/sh
# scripts/run --simulated-camera without a display, with a capture of a few seconds, on the
# preset this build tree belongs to (so nothing is built again). Arguments: the source folder and
# the build folder. Exit code 77 when the build folder is not one of the source's presets.
set -u
source=$1
build=$2
case $build in
"$source"/build/*) preset=${build#"$source"/build/} ;;
*) echo "skip: $build is no preset folder of $source" >&2; exit 77 ;;
esac
case $preset in */*) echo "skip: $build is no preset folder" >&2; exit 77 ;; esac

work=$(mktemp -d /tmp/pyxa-run-command.XXXXXX)
fail() {
    echo "FAIL: $*" >&2
    for f in "$work"/run/*.log "$work/capture/capture.txt" "$work/capture/microphone.txt" "$work/output"; do
        [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
    done
    exit 1
}

mkdir -p "$work/run" "$work/home/.config/vendraco" "$work/home/.config/autostart" "$work/data"
chmod 700 "$work/run"
# The user's own settings, which the run must not touch.
user_settings="$work/home/.config/vendraco/Pyxa Webcam App.conf"
printf '[General]\nLastUsedCamera=Desk Camera\nAutoLaunch=true\n' >"$user_settings"
cp "$user_settings" "$work/settings-before"

unset DISPLAY WAYLAND_DISPLAY
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/run" PYXA_RUNTIME_DIR="$work/run" PYXA_SYSTEM_LOG="$work/system.log"
export PRESET=$preset JOBS=2 CAPTURE_SECONDS=3 CAPTURE_DIR="$work/capture" SIM_NAME="Sim Run Command"

# The bound is for a run that never returns, not a measure of its time.
timeout -k 10 300 "$source/scripts/run" --simulated-camera >"$work/output" 2>&1
rc=$?
[ $rc -eq 124 ] || [ $rc -eq 137 ] && fail "scripts/run did not return by itself"
[ $rc -eq 0 ] || fail "scripts/run exited with $rc"

frames=$(find "$work/capture/frames" -name '*.png' | wc -l)
[ "$frames" -gt 0 ] || fail "no pictures captured"
[ -s "$work/capture/microphone.wav" ] || fail "no sound recorded"
grep -q "frames:     $work/capture/frames" "$work/output" || fail "the run did not say where the pictures went"
# The application ran on settings of the run's own.
cmp -s "$user_settings" "$work/settings-before" || fail "the user's settings were changed"
[ -z "$(ls -A "$work/home/.config/autostart")" ] || fail "a launch-at-login entry was written for the user"
grep -q '^LastUsedCamera=Sim Run Command' "$work/capture/config/vendraco/Pyxa Webcam App.conf" ||
    fail "the run's own settings do not name the simulated camera"

# The services outlive the run, as it says, until --stop.
for service in camera-service audio-server; do
    pid=$(cat "$work/run/$service.pid" 2>/dev/null) || fail "no pid file of $service"
    kill -0 "$pid" 2>/dev/null || fail "$service did not keep running"
done
"$source/scripts/run" --stop >>"$work/output" 2>&1 || fail "scripts/run --stop failed"
for service in camera-service audio-server; do
    [ ! -f "$work/run/$service.pid" ] || fail "$service's pid file stayed"
done
echo "run command: returned with 0, $frames pictures"
rm -rf "$work"
