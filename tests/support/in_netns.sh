#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so that a test owns
# port 7788 whatever else runs on this machine, and its traffic cannot leave it.
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
