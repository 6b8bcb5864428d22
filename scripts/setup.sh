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
# Fixes to the unpacked sources that no published version has yet: third_party/npm/patches/
# <package>.patch (a scope's slash spelt '+'), against the package's folder. Applied once: the
# applied patch is kept beside the sources, so a changed patch first takes the old one back out.
# Fails (1) where a patch neither applies nor is in already: sources patched otherwise.
apply_npm_patches() {
  local p pkg pkg_dir applied
  for p in "$npm_dir"/patches/*.patch; do
    [ -e "$p" ] || continue
    pkg="$(basename "$p" .patch)"
    pkg_dir="$dest/node_modules/${pkg//+//}"
    applied="$pkg_dir/.gax-applied.patch"
    if [ ! -d "$pkg_dir" ]; then
      echo "setup: $p patches $pkg, which is not unpacked in $dest/node_modules" >&2
      exit 1
    fi
    if cmp -s "$p" "$applied"; then continue; fi
    if [ -f "$applied" ]; then
      patch -d "$pkg_dir" -p1 -R -s -f --no-backup-if-mismatch -r - <"$applied" >/dev/null || return 1
      rm -f "$applied"
    fi
    # A patch that reverses cleanly is in already.
    if ! patch -d "$pkg_dir" -p1 -R --dry-run -s -f <"$p" >/dev/null 2>&1; then
      patch -d "$pkg_dir" -p1 -N -s -f --no-backup-if-mismatch -r - <"$p" >/dev/null || return 1
    fi
    cp "$p" "$applied"
  done
}
unpack_npm() {
  cp "$npm_dir/package.json" "$npm_dir/package-lock.json" "$dest/"
  if [ -f "$npm_dir/.npmrc" ]; then cp "$npm_dir/.npmrc" "$dest/"; fi
  (cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
}
if [ -f "$npm_dir/package.json" ]; then
  dest="${GAX_NPM_DIR:-$root/build/npm}"
  mkdir -p "$dest"
  if ! cmp -s "$npm_dir/package-lock.json" "$dest/package-lock.json" 2>/dev/null || [ ! -d "$dest/node_modules" ]; then
    unpack_npm
  fi
  if ! apply_npm_patches; then
    # Sources patched otherwise (by an older patch): unpacked afresh, then patched.
    echo "setup: the npm sources in $dest do not take the patches; unpacking them again"
    unpack_npm
    if ! apply_npm_patches; then
      echo "setup: the patches in $npm_dir/patches do not apply to the pinned sources" >&2
      exit 1
    fi
  fi
fi
