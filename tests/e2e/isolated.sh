#!/bin/sh
# Runs a test program in a network namespace of its own with only loopback
# up, so that nothing the servers under test announce (DNS-SD multicast)
# reaches a real network.
if unshare -n -- sh -c 'ip link set lo up' 2>/dev/null; then
  exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "cannot make a private network namespace (needs root, unshare and ip); end-to-end tests skipped" >&2
exit 77
