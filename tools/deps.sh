#!/usr/bin/env bash
# Installs what is missing, quickly when nothing is: Debian packages, then the pinned npm peers.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
lists=("$here/tools/apt-packages.txt")
[[ "${1:-}" == "--bench" ]] && lists+=("$here/tools/apt-packages-bench.txt")
mapfile -t wanted < <(cat "${lists[@]}" | grep -v '^\s*#' | sed '/^\s*$/d')

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

# Node and npm may come from elsewhere on a developer machine; only ask apt when absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for pkg in "${missing[@]}"; do [[ "$pkg" == nodejs || "$pkg" == npm ]] || filtered+=("$pkg"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
    $sudo apt-get update -qq
    $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

# npm peers of the tests and benchmarks, from their lock files.
for dir in "$here"/tests/peers "$here"/bench/peers; do
  [[ -f "$dir/package-lock.json" ]] || continue
  stamp="$dir/node_modules/.lock-stamp"
  if [[ ! -f "$stamp" ]] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
