#!/usr/bin/env bash
# Fetches Debian 13's libunicorn-dev (static library and headers) into DEST, without
# touching the system's package sources: apt-get runs with a private configuration
# whose only source is the Debian archive, suite trixie. Usage: fetch-unicorn.sh DEST VERSION
set -euo pipefail
dest=$1
version=$2
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
mirror=${UNICORN_DEBIAN_MIRROR:-http://deb.debian.org/debian}

if [ -f "$dest/stamp-$version" ]; then exit 0; fi
[ -r "$keyring" ] || { echo "missing $keyring (package debian-archive-keyring)" >&2; exit 1; }

apt_dir=$dest/apt
rm -rf "$apt_dir" "$dest/root"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$dest/root"
echo "deb [signed-by=$keyring] $mirror trixie main" > "$apt_dir/sources.list.d/trixie.list"
apt_opts=(
  -o Dir::Etc::sourcelist=/dev/null
  -o Dir::Etc::sourceparts="$apt_dir/sources.list.d"
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::Cache="$apt_dir/cache"
  -o Debug::NoLocking=1
  -o APT::Sandbox::User="$(id -un)"
)
apt-get -qq "${apt_opts[@]}" update
(cd "$dest" && apt-get -qq "${apt_opts[@]}" download "libunicorn-dev=$version")
dpkg-deb -x "$dest"/libunicorn-dev_*.deb "$dest/root"
rm -rf "$apt_dir"
touch "$dest/stamp-$version"
