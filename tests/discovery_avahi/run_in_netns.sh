#!/bin/sh
# Runs a command in a network namespace of its own: a veth pair with test addresses, a private
# D-Bus system bus and an avahi-daemon, all in a temporary folder. The namespace also has its own
# process ids, so every process started here ends when this script does; no mDNS packet leaves it.
# Exit code 77: namespaces or the daemons are not available here (the test is skipped).
set -eu

if [ "${PYXA_IN_NETNS:-}" != 1 ]; then
    for tool in unshare ip dbus-daemon dbus-send avahi-daemon; do
        command -v "$tool" >/dev/null 2>&1 || { echo "skip: $tool missing" >&2; exit 77; }
    done
    unshare --net --mount --pid --fork --kill-child true 2>/dev/null || { echo "skip: no namespaces" >&2; exit 77; }
    PYXA_IN_NETNS=1 exec unshare --net --mount --pid --fork --kill-child --mount-proc sh "$0" "$@"
fi

work=$(mktemp -d /tmp/pyxa-avahi.XXXXXX)
pids=""
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $pids; do wait "$pid" 2>/dev/null || true; done
    umount /run/avahi-daemon 2>/dev/null || true
    umount /etc/avahi/services 2>/dev/null || true
    umount /run 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ip link set lo up
ip link add pyxa0 type veth peer name pyxa1
ip addr add 192.0.2.1/25 dev pyxa0
ip addr add 192.0.2.129/25 dev pyxa1
ip link set pyxa0 multicast on up
ip link set pyxa1 multicast on up

cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
CONF

cat > "$work/avahi.conf" <<CONF
[server]
host-name=pyxa-netns-test
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=pyxa0,pyxa1
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
CONF

# The daemon keeps its pid file and socket in /run/avahi-daemon and reads static services from
# /etc/avahi/services: give it folders of its own.
mount -t tmpfs tmpfs /run
mkdir -p /run/avahi-daemon "$work/services"
if [ -d /etc/avahi/services ]; then
    mount --bind "$work/services" /etc/avahi/services
fi

dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile &
pids="$!"
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"
export DBUS_SYSTEM_BUS_ADDRESS

i=0
until [ -S "$work/bus" ]; do
    i=$((i + 1)); [ $i -le 100 ] || { echo "D-Bus did not start" >&2; exit 1; }
    sleep 0.05
done

avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title \
    >"$work/avahi.log" 2>&1 &
pids="$pids $!"

i=0
until dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
        org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q "int32 2"; do
    i=$((i + 1))
    if [ $i -gt 200 ]; then
        echo "avahi-daemon did not come up:" >&2
        cat "$work/avahi.log" >&2
        exit 1
    fi
    sleep 0.05
done

export PYXA_AVAHI_NETNS=1
export PYXA_AVAHI_CONF="$work/avahi.conf"
set +e
"$@"
rc=$?
set -e
if [ $rc -ne 0 ]; then
    echo "--- avahi-daemon log" >&2
    cat "$work/avahi.log" >&2
fi
exit $rc
