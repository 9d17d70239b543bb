#!/bin/sh
# Runs a command against a gnome-keyring of its own: a private session bus, and a temporary
# HOME, data and runtime folder holding a new login keyring, unlocked. Everything it started ends
# with it. Exit code 77: the bus or the keyring daemon is not available here (the test is skipped).
set -eu

if [ "${PYXA_IN_KEYRING_SESSION:-}" != 1 ]; then
    for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
        command -v "$tool" >/dev/null 2>&1 || { echo "skip: $tool missing" >&2; exit 77; }
    done
    work=$(mktemp -d /tmp/pyxa-keyring.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    mkdir -m 700 "$work/run" "$work/home"
    set +e
    env HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/.local/share" \
        XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
        PYXA_IN_KEYRING_SESSION=1 PYXA_KEYRING_WORK="$work" \
        dbus-run-session -- sh "$0" "$@"
    rc=$?
    set -e
    exit $rc
fi

printf 'keyring-test' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$PYXA_KEYRING_WORK/keyring.log" 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null || true; wait $daemon 2>/dev/null || true' EXIT

i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    i=$((i + 1))
    if [ $i -gt 200 ] || ! kill -0 $daemon 2>/dev/null; then
        echo "skip: gnome-keyring-daemon did not start" >&2
        cat "$PYXA_KEYRING_WORK/keyring.log" >&2
        exit 77
    fi
    sleep 0.05
done

"$@"
