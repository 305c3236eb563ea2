#!/usr/bin/env bash
# Scratch Debian 12 roots for the package's tests. The first root is made with debootstrap
# (minbase plus the package's run-time dependencies) from the machine's own Debian mirror and
# kept as a tarball in a cache folder; every test unpacks a fresh copy of it.
#
#   root.sh make DEB CACHE        prints the tarball's path, making it when missing
#   root.sh unpack TARBALL DIR    a fresh root in DIR
#   root.sh next DEB OUT VERSION  a copy of DEB as version VERSION (same length as its own),
#                                 with the service's version text changed to match
set -euo pipefail

mirror() {
  local uri
  uri=$(sed -n 's/^URIs: *\(http[^ ]*debian\)\/*$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
  echo "${uri:-http://deb.debian.org/debian}"
}

# The first alternative of every dependency, without version constraints.
depends() {
  dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v '^$' | sort -u
}

case "$1" in
  make)
    deb=$2 cache=$3
    mkdir -p "$cache"
    include=$(depends "$deb" | paste -sd, -)
    key=$(echo "$include" | sha256sum | cut -c1-16)
    tarball="$cache/bookworm-$key.tar"
    if [ ! -s "$tarball" ]; then
      work=$(mktemp -d "$cache/make.XXXXXX")
      trap 'rm -rf "$work"' EXIT
      debootstrap --variant=minbase --include="$include" bookworm "$work/root" "$(mirror)" \
        >"$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
      rm -rf "$work/root/var/cache/apt/archives/"*.deb
      tar -C "$work/root" -cf "$tarball.tmp" .
      mv "$tarball.tmp" "$tarball"
    fi
    echo "$tarball"
    ;;
  unpack)
    rm -rf --one-file-system "$3"
    mkdir -p "$3"
    tar -C "$3" -xf "$2"
    ;;
  next)
    deb=$2 out=$3 version=$4
    old=$(dpkg-deb -f "$deb" Version)
    [ ${#old} -eq ${#version} ] || { echo "version $version is not as long as $old" >&2; exit 1; }
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    dpkg-deb -R "$deb" "$work/pkg"
    sed -i "s/^Version: .*/Version: $version/" "$work/pkg/DEBIAN/control"
    OLD="v$old" NEW="v$version" perl -0777 -pi -e 's/\Q$ENV{OLD}\E\0/$ENV{NEW}\0/g' \
      "$work/pkg/usr/bin/ombrixd"
    (cd "$work/pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' |
      xargs -0 md5sum > DEBIAN/md5sums)
    dpkg-deb --root-owner-group -Zxz -b "$work/pkg" "$out" >/dev/null
    ;;
  *)
    echo "usage: root.sh make|unpack|next ..." >&2
    exit 2
    ;;
esac
