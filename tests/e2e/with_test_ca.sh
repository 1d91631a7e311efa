#!/bin/sh
# Starts a program that trusts one more certificate authority, in its own process tree only: a private mount
# namespace in which the system's CA bundle is replaced by BUNDLE (a copy of it with the test CA appended).
# The program keeps this process's pid. Needs root (unshare and mount).
# Usage: with_test_ca.sh BUNDLE PROGRAM [ARGUMENT...]
set -eu
bundle=$1
shift
exec unshare --mount --propagation private /bin/sh -c \
  'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"' "$bundle" "$@"
