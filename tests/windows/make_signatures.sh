#!/bin/sh
# Makes, with the build machine's minisign, the keys and signatures the minisign tests ask for under wine
# (tests/support/minisign_fixture.h): keys a and b, and a signature file per case, named
# <key>[-legacy]-<hex of the trusted comment>-<hex of the data>.minisig. Usage: make_signatures.sh FOLDER
set -eu
out=$1
rm -rf "$out"
mkdir -p "$out"
for key in a b; do
  minisign -G -W -f -p "$out/$key.pub" -s "$out/$key.key" >/dev/null
done
hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
tab=$(printf '\t')
# sign KEY LEGACY(0|1) TRUSTED DATA
sign() {
  name="$1"
  [ "$2" = 1 ] && name="$name-legacy"
  name="$name-$(hex "$3")-$(hex "$4")"
  printf '%s' "$4" >"$out/data"
  if [ "$2" = 1 ]; then legacy=-l; else legacy=; fi
  minisign -S $legacy -s "$out/$1.key" -m "$out/data" -x "$out/$name.minisig" -t "$3" >/dev/null
}
sign a 0 "timestamp:1${tab}version:0.1.7" "package bytes"
sign a 1 "timestamp:1${tab}version:0.1.7" "package bytes"
sign a 0 "version:0.1.7" "data"
sign a 0 "t" "data"
rm -f "$out/data" "$out"/*.key
touch "$out/made"
