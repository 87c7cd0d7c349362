#!/usr/bin/env bash
# Runs every test. As root, inside a loopback-only network namespace, so no test (nor a browser
# it starts) can reach beyond 127.0.0.1.
set -euo pipefail
build="$1"
shift || true
jobs=$(nproc)
cmd=(ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@")
if [[ $(id -u) -eq 0 ]] && command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && exec "$@"' bash "${cmd[@]}"
fi
exec "${cmd[@]}"
