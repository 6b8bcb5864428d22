#!/usr/bin/env bash
# Installs, idempotently, every Debian package the build and the tests need,
# and unpacks the pinned npm source packages into the build tree.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$here/debian-packages.txt")
# What the installed packages provide besides themselves: NodeSource's nodejs carries npm (and
# conflicts with Debian's npm package), so npm is present when that nodejs is.
provided=" $(dpkg-query -W -f='${db:Status-Abbrev} ${Provides}\n' 2>/dev/null | awk '/^ii/ { $1 = ""; print }' \
  | tr ',' '\n' | awk '{ print $1 }' | sort -u | tr '\n' ' ') "
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' \
      && [[ "$provided" != *" $pkg "* ]]; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm source packages (C sources compiled by our CMake), pinned by third_party/npm/package-lock.json.
npm_dir="$root/third_party/npm"
if [ -f "$npm_dir/package.json" ]; then
  dest="${GAX_NPM_DIR:-$root/build/npm}"
  mkdir -p "$dest"
  if ! cmp -s "$npm_dir/package-lock.json" "$dest/package-lock.json" 2>/dev/null || [ ! -d "$dest/node_modules" ]; then
    cp "$npm_dir/package.json" "$npm_dir/package-lock.json" "$dest/"
    if [ -f "$npm_dir/.npmrc" ]; then cp "$npm_dir/.npmrc" "$dest/"; fi
    (cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  fi
  # Fixes to the unpacked sources that no published version has yet: third_party/npm/patches/
  # <package>.patch (a scope's slash spelt '+'), against the package's folder. Applied once: a
  # patch that reverses cleanly is in already.
  for p in "$npm_dir"/patches/*.patch; do
    [ -e "$p" ] || continue
    pkg="$(basename "$p" .patch)"
    pkg_dir="$dest/node_modules/${pkg//+//}"
    if [ ! -d "$pkg_dir" ]; then
      echo "setup: $p patches $pkg, which is not unpacked in $dest/node_modules" >&2
      exit 1
    fi
    if patch -d "$pkg_dir" -p1 -R --dry-run -s -f <"$p" >/dev/null 2>&1; then continue; fi
    if ! patch -d "$pkg_dir" -p1 -N -s -f <"$p"; then
      echo "setup: $p does not apply to $pkg_dir (another version of $pkg?)" >&2
      exit 1
    fi
  done
fi
