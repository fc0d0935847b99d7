#!/usr/bin/env bash
# scripts/deps, run with stand-ins for dpkg-query, sudo and apt-get, tells apt
# to wait for the dpkg lock for a bounded time and says so.
set -euo pipefail
deps="$1"
scratch="$2"
rm -rf "$scratch"
mkdir -p "$scratch/bin"
trap 'rm -rf "$scratch"' EXIT

cat >"$scratch/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat >"$scratch/bin/sudo" <<'STUB'
#!/bin/sh
exec "$@"
STUB
cat >"$scratch/bin/apt-get" <<STUB
#!/bin/sh
echo "apt-get \$*" >>"$scratch/apt-calls"
STUB
chmod +x "$scratch/bin/"*

output=$(PATH="$scratch/bin:$PATH" "$deps")
fail() { echo "FAIL: $1"; echo "--- output"; echo "$output"; echo "--- apt-get calls"; cat "$scratch/apt-calls"; exit 1; }

grep -qxF "If another package manager run holds the dpkg lock, apt waits up to 600 seconds for it." <<<"$output" ||
  fail "deps does not say it waits for the lock"
[ "$(grep -c . "$scratch/apt-calls")" -eq 2 ] || fail "expected an update and an install"
while read -r call; do
  grep -qF -- "-o DPkg::Lock::Timeout=600" <<<"$call" || fail "apt-get does not wait for the lock: $call"
done <"$scratch/apt-calls"
echo "deps waits for the dpkg lock"
