# Sourced by the scripts here: installs Debian packages when they are missing and this runs as
# root; says which are missing otherwise.

missing() {
  local package absent=()
  for package in "$@"; do
    [[ " ${absent[*]} " == *" $package "* ]] && continue
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      absent+=("$package")
  done
  echo "${absent[*]:-}"
}

# The servers the tests start are their own, on loopback: the packages' own services (smbd, nmbd,
# sshd) must not start on install where an init system would start them. Held only while
# installing, and only where the machine has no such policy of its own.
apt_install_quietly() {
  local policy=/usr/sbin/policy-rc.d placed="" status
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && placed=1
  fi
  # shellcheck disable=SC2068
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $@ >/dev/null
  status=$?
  [ -z "$placed" ] || rm -f "$policy"
  return $status
}

# True when the packages are there, or could be installed now.
install_packages() {
  local absent
  absent=$(missing "$@")
  [ -z "$absent" ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "== installing $absent"
    [ -n "${apt_updated:-}" ] || apt-get update -qq && apt_updated=1
    # shellcheck disable=SC2086
    apt_install_quietly $absent && return 0
  fi
  echo "== missing packages: $absent (install them, or run this as root on Debian)"
  return 1
}
