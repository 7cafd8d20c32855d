#!/bin/sh
# Runs a command in a network namespace of its own whose only interface is loopback, so that
# nothing it starts (display, bus, print scheduler, web-app stand-in, the program with its
# update check) reaches another host or meets another run's ports:
#
#   tests/gtk/loopback_only.sh COMMAND [ARGUMENT...]
#
# Making the namespace needs root (CAP_SYS_ADMIN). When it cannot be made the command runs
# anyway, with the reason in DRUKVINK_NO_LOOPBACK_NAMESPACE: listing the tests still works and
# the tests themselves stop with that reason instead of reaching the network.
PATH=/usr/sbin:/sbin:$PATH
export PATH

if [ "$#" -eq 0 ]; then
    echo "usage: $0 COMMAND [ARGUMENT...]" >&2
    exit 2
fi
if [ -n "$DRUKVINK_IN_LOOPBACK_NAMESPACE" ]; then
    exec "$@"
fi
if ! problem=$(unshare --net sh -c 'ip link set lo up' 2>&1); then
    DRUKVINK_NO_LOOPBACK_NAMESPACE="unshare --net did not give a namespace of our own (run as root): $problem"
    export DRUKVINK_NO_LOOPBACK_NAMESPACE
    exec "$@"
fi
DRUKVINK_IN_LOOPBACK_NAMESPACE=1
export DRUKVINK_IN_LOOPBACK_NAMESPACE
exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
