#!/bin/sh
# Runs a test program in a network namespace of its own with only loopback
# up, so that nothing the servers under test announce (DNS-SD multicast)
# reaches a real network; and, where one can be made, in a mount namespace of
# its own, where a test may mount a volume without touching the machine's.
# The test tells its own namespace from the machine's by the name of this one.
if unshare -n -m -- sh -c 'ip link set lo up' 2>/dev/null; then
  ZELK_OUTER_MOUNT_NS=$(readlink /proc/self/ns/mnt)
  export ZELK_OUTER_MOUNT_NS
  exec unshare -n -m --propagation private -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
if unshare -n -- sh -c 'ip link set lo up' 2>/dev/null; then
  exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "cannot make a private network namespace (needs root, unshare and ip); end-to-end tests skipped" >&2
exit 77
