# Sourced by the scripts here: installs Debian packages when they are missing and this runs as
# root; says which are missing otherwise.

missing() {
  local package absent=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      absent+=("$package")
  done
  echo "${absent[*]:-}"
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
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $absent >/dev/null && return 0
  fi
  echo "== missing packages: $absent (install them, or run this as root on Debian)"
  return 1
}
