#!/usr/bin/env bash
# Runs a command inside a private network namespace whose only usable
# address is 127.0.0.1, so everything that does ICE stays on loopback.
#
# Janus (libnice) and the media engine skip interfaces flagged as loopback
# when gathering, so 127.0.0.1 is also put on one end of a veth pair (plv0):
# that gives them a non-loopback interface holding only 127.0.0.1.
#
# Usage: netns_run.sh COMMAND [ARGS...]   (exit status is the command's;
# 77 when the namespace cannot be made, e.g. not running as root)
set -euo pipefail

skip() { echo "netns_run: $*; skipping" >&2; exit 77; }

if [ "${1:-}" = "--inside" ]; then
  shift
  { ip link set lo up &&
    ip link add plv0 type veth peer name plv1 &&
    ip link set plv0 addrgenmode none &&
    ip link set plv1 addrgenmode none &&
    ip link set plv0 up &&
    ip link set plv1 up &&
    ip addr add 127.0.0.1/32 dev plv0; } || skip "cannot set up the namespace's interfaces (veth)"
  exec "$@"
fi

[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
[ "$(id -u)" = 0 ] || skip "needs root to make a private network namespace (unshare --net)"
command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"
unshare --net true 2>/dev/null || skip "unshare --net is not permitted here"
exec unshare --net -- "$0" --inside "$@"
