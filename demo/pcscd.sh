#!/bin/sh
# Runs a private PC/SC daemon with one virtual reader, in the foreground, beside the
# machine's own daemon (which it neither sees nor disturbs). Needs root.
#
#   demo/pcscd.sh DIR [READER_NAME] [PORT]
#
# DIR receives the reader configuration (DIR/conf). The reader entry READER_NAME (default
# "Demo Reader") gives two slots, "READER_NAME 00 00" on PORT and "... 00 01" on PORT+1
# (default 35963). The daemon runs in namespaces of its own:
# - a mount namespace with a fresh tmpfs on /run, so its socket /run/pcscd/pcscd.comm
#   does not replace the machine's; its /run/pcscd is DIR/run, so clients reach it through
#   PCSCLITE_CSOCK_NAME=DIR/run/pcscd.comm (an ordinary path: a confined client may not
#   follow /proc/PID/root into another process);
# - a network namespace, because the reader driver listens for cards on all interfaces:
#   in a namespace of its own only a card started inside it (with nsenter) can reach the
#   reader, and its ports clash with nothing else on the machine.
# Before it starts it prints both lines for this PID (the script execs into the daemon, so
# its PID is the daemon's). Stop it with SIGTERM to that PID.
set -eu

dir=${1:?usage: pcscd.sh DIR [READER_NAME] [PORT]}
name=${2:-Demo Reader}
port=${3:-35963}
driver=/usr/lib/pcsc/drivers/serial/libifdvpcd.so

fail() { echo "pcscd.sh: $*" >&2; exit 1; }
# The name goes into the daemon's configuration between double quotes.
case $name in
  *'"'* | *'
'*) fail "a reader name cannot hold a double quote or a line break" ;;
esac
case $port in
  '' | *[!0-9]*) fail "PORT must be a number" ;;
esac
if [ "$port" -lt 1 ] || [ "$port" -gt 65534 ]; then
  fail "PORT must be 1 to 65534 (the second slot uses PORT+1)"
fi

[ "$(id -u)" -eq 0 ] || fail "needs root (it mounts a tmpfs in a namespace of its own)"
[ -e "$driver" ] || fail "$driver missing (package vsmartcard-vpcd)"

mkdir -p "$dir/conf"
dir=$(cd "$dir" && pwd)
# A daemon killed earlier leaves its socket and pid file.
rm -rf "$dir/run" && mkdir "$dir/run"
hexport=$(printf '0x%04X' "$port")
cat >"$dir/conf/reader" <<EOF
FRIENDLYNAME "$name"
DEVICENAME   /dev/null:$hexport
LIBPATH      $driver
CHANNELID    $hexport
EOF

echo "PCSCLITE_CSOCK_NAME=$dir/run/pcscd.comm"
echo "card: nsenter --net=/proc/$$/ns/net /usr/bin/python3 virtual_card.py --port $port"
exec unshare --mount --net --propagation private sh -c \
  'ip link set lo up && mount -t tmpfs tmpfs /run && mkdir /run/pcscd &&
   mount --bind "$2" /run/pcscd && exec pcscd -f -c "$1"' \
  pcscd "$dir/conf" "$dir/run"
