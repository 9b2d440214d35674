#!/usr/bin/env bash
# The Windows HTTP client's certificate check against the fake company server's TLS mode. The
# Windows build's fake server speaks plain HTTP only (its TLS needs OpenSSL), so the Linux build's
# server runs here beside Wine, whose programs reach this machine's 127.0.0.1; a second one only
# lends its authority's certificate, which did not sign the first one's.
# Usage (under scripts/with-wine): https_verification.sh <Linux tq-fake-odoo> <tq-sync-tests.exe>
set -euo pipefail
server=$1 tests=$2
repo=$(cd "$(dirname "$0")/../.." && pwd)
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[[ -x "$server" ]] || fail "no Linux fake server at $server: build the Linux tree (build/) first"

work=$(mktemp -d "${TMPDIR:-/tmp}/tq-https.XXXXXX")
pids=()
serving= lending=
# Closing its standard input ends a server.
close() {
  local -n fd=$1
  [[ -n "$fd" ]] && exec {fd}>&-
  fd=
}
cleanup() {
  close serving
  close lending
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME: a server whose standard input stays open on a descriptor of this shell.
start() {
  mkfifo "$work/$1.in"
  "$server" --tls --record "$work/$1.requests" <"$work/$1.in" >"$work/$1.out" &
  pids+=($!)
}
start serving
exec {serving}>"$work/serving.in"
start lending
exec {lending}>"$work/lending.in"

# "listening <url>" and "ca <file>", once each server is up.
line_of() {
  local file=$1 word=$2 i
  for ((i = 0; i < 600; i++)); do
    if grep -q "^$word " "$file" 2>/dev/null; then
      grep -m1 "^$word " "$file" | cut -d' ' -f2-
      return
    fi
    sleep 0.1
  done
  fail "no \"$word\" line from the fake server: $(cat "$file")"
}
# By the name its certificate carries: curl's Schannel back end matches host names, not addresses.
url=$(line_of "$work/serving.out" listening)
url=${url/127.0.0.1/localhost}
own_ca=$(line_of "$work/serving.out" ca)
cp "$(line_of "$work/lending.out" ca)" "$work/other-ca.pem"
close lending

# Wine sees this machine's files under Z:.
windows_path() { echo "Z:${1//\//\\}"; }
TQ_TLS_URL=$url TQ_TLS_CA=$(windows_path "$own_ca") TQ_TLS_OTHER_CA=$(windows_path "$work/other-ca.pem") \
  "$repo/scripts/wine-run" "$tests" --gtest_filter=WindowsHttpsVerification.*

# The server's record is written when it ends: one exchange, the one it was trusted for.
close serving
for pid in "${pids[@]}"; do wait "$pid" || fail "a fake server ended with an error"; done
pids=()
received=$(wc -l <"$work/serving.requests")
[[ $received -eq 1 ]] || fail "the server received $received requests, not 1: $(cat "$work/serving.requests")"
echo "the untrusted exchange sent nothing; the trusted one went through"
