#!/usr/bin/env bash
# The package's whole life in a scratch Debian 12 root without systemd: install, upgrade,
# remove and purge, with what each step must leave behind (the installed programs, the window
# program too, run with the libraries its dependencies bring); then lintian over the package.
# Runs as root in a mount namespace of its own (unshare), so its mounts go with it.
#   lifecycle.sh DEB CACHE WORK
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
deb=$(realpath "$1") cache=$2 work=$3

if [ -z "${OMBRIX_IN_NS:-}" ]; then
  export OMBRIX_IN_NS=1
  exec unshare --mount --propagation private "$0" "$@"
fi

passed=0 failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
  fi
}

tarball=$("$here/root.sh" make "$deb" "$cache")
root="$work/root"
"$here/root.sh" unpack "$tarball" "$root"
mount -t proc proc "$root/proc"
trap 'umount -l "$root/proc" 2>/dev/null || true; rm -rf --one-file-system "$root"' EXIT

old=$(dpkg-deb -f "$deb" Version)
new=$(echo "$old" | awk -F. '{printf "%d.%d.%d", $1, $2, $3 + 1}')
"$here/root.sh" next "$deb" "$root/tmp/next.deb" "$new"
cp "$deb" "$root/tmp/this.deb"
in_root() { chroot "$root" "$@"; }
# The administrator's own switch (deb-systemd-helper acts only for dpkg otherwise).
admin() { DPKG_MAINTSCRIPT_PACKAGE=ombrix-connect in_root deb-systemd-helper "$@"; }
wants=/etc/systemd/system/multi-user.target.wants/ombrix-connect.service
version_of() { in_root dpkg-query -W -f='${Version}' ombrix-connect; }

# Install.
check "dpkg --install" in_root dpkg --install /tmp/this.deb
check "installed version" test "$(version_of)" = "$old"
for f in /usr/bin/ombrixd /usr/bin/connect /usr/bin/ombrix-connect \
         /usr/lib/systemd/system/ombrix-connect.service \
         /usr/share/applications/ombrix-connect.desktop \
         /usr/share/icons/hicolor/scalable/apps/ombrix-connect.svg \
         /usr/share/polkit-1/actions/net.ombrix.connect.policy \
         /usr/share/doc/ombrix-connect/copyright /usr/share/doc/ombrix-connect/changelog.gz; do
  check "installed $f" test -e "$root$f"
done
check "enabled for boot" test -L "$root$wants"
check "ombrixd runs with the declared libraries" \
  sh -c "chroot '$root' /usr/bin/ombrixd version | grep -q '^ombrixd v$old, '"
check "connect runs with the declared libraries" \
  sh -c "chroot '$root' /usr/bin/connect help 2>&1 | grep -q 'update install'"
# The window program: every library it links is installed by the package's dependencies, and
# it draws a frame of its screenshot mode (no display needed) with them.
resolves() {  # resolves PROGRAM: the loader finds every library PROGRAM links
  local listed
  listed=$(chroot "$root" ldd "$1") && ! grep -q 'not found' <<<"$listed"
}
check "ombrix-connect finds every library it links" resolves /usr/bin/ombrix-connect
check "ombrix-connect draws with the declared libraries" \
  sh -c "chroot '$root' /usr/bin/ombrix-connect -shot /tmp/shot.png -w 360 -h 640 &&
         test -s '$root/tmp/shot.png'"

# State the service would have written; it must outlive upgrade and removal.
mkdir -p "$root/var/lib/ombrix/connect"
echo '{}' > "$root/var/lib/ombrix/connect/state.json"

# Upgrade keeps the state and the administrator's choice not to start at boot.
admin disable ombrix-connect.service
check "dpkg --install (upgrade)" in_root dpkg --install /tmp/next.deb
check "upgraded version" test "$(version_of)" = "$new"
check "upgraded ombrixd reports it" \
  sh -c "chroot '$root' /usr/bin/ombrixd version | grep -q '^ombrixd v$new, '"
check "upgrade keeps a disabled service disabled" test ! -e "$root$wants"
check "upgrade keeps the state" test -s "$root/var/lib/ombrix/connect/state.json"
admin enable ombrix-connect.service

# Remove leaves the state; purge takes it and the enablement.
check "dpkg --remove" in_root dpkg --remove ombrix-connect
check "programs gone" test ! -e "$root/usr/bin/ombrixd"
check "unit gone" test ! -e "$root/usr/lib/systemd/system/ombrix-connect.service"
check "remove keeps the state" test -s "$root/var/lib/ombrix/connect/state.json"
check "dpkg --purge" in_root dpkg --purge ombrix-connect
check "purge removes the state" test ! -e "$root/var/lib/ombrix"
check "purge removes the enablement" test ! -e "$root$wants"
check "package forgotten" sh -c "! chroot '$root' dpkg-query -W ombrix-connect"

# Policy checks of the package itself.
if command -v lintian >/dev/null; then
  lintian_out=$(lintian --fail-on error "$deb" 2>&1) && rc=0 || rc=$?
  echo "$lintian_out"
  check "lintian reports no errors" test "$rc" -eq 0
else
  echo "lintian is not installed" >&2
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
