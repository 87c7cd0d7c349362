#!/usr/bin/env bash
# Copies the pinned Swagger UI build into vendor/swagger-ui/ (served at /static/swagger-ui/) so that the
# API page renders offline and building the client never needs npm.
# Run after changing the pinned version in package.json (then commit the result).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
dest="$repo/vendor/swagger-ui"
src="$here/node_modules/swagger-ui-dist"

cd "$here"
# The lock file pins the exact build; install scripts stay off (the only one is
# the dependency's usage telemetry).
SCARF_ANALYTICS=false npm ci --ignore-scripts --no-audit --no-fund

version="$(node -p 'require("./node_modules/swagger-ui-dist/package.json").version')"
wanted="$(node -p 'require("./package.json").dependencies["swagger-ui-dist"]')"
if [[ "$version" != "$wanted" ]]; then
    echo "installed swagger-ui-dist $version differs from pinned $wanted" >&2
    exit 1
fi

# Only what the page loads, plus the licence texts that must travel with it.
files=(
    swagger-ui.css
    swagger-ui-bundle.js
    swagger-ui-bundle.js.LICENSE.txt
    favicon-16x16.png
    favicon-32x32.png
    LICENSE
    NOTICE
)

rm -rf "$dest"
mkdir -p "$dest"
for f in "${files[@]}"; do
    cp "$src/$f" "$dest/$f"
done
printf '%s\n' "$version" > "$dest/VERSION"

echo "vendored swagger-ui-dist $version into ${dest#"$repo"/}:"
(cd "$dest" && ls -l)
du -sh "$dest"
