#!/bin/sh
# Runs every benchmark and prints its figures, then one summary line. Needs root: the service's
# fixed port lives in a network namespace of the run's own.
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../tests/support/in_netns.sh" /usr/bin/python3 "$here/bench.py" "$@"
