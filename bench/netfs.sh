# shellcheck shell=bash disable=SC2034  # the netfs_ variables are read by the callers
# Sourced by bench/run and scripts/test-network: shows a local backing folder through a network
# file system whose server runs here, on loopback only, started and stopped by these functions.
#
#   netfs_up KIND BACKING SCRATCH   mounts BACKING; sets netfs_root, where the client shows it;
#                                   returns 1 with netfs_skip_reason set where it cannot
#   netfs_down                      unmounts, stops the servers, removes their scratch folder
#
# KIND: share, share4, share1 (delayfs with 128, 4 or 1 request threads, each request held for
# DELAY_US, netfs_delayfs the binary), sshfs (to a private sshd), smb and smb-empty (smbnetfs to a
# private smbd: with the client configuration Debian ships, and with an empty one). One mount at
# a time; callers run netfs_down from a trap on EXIT.

netfs_kind="" netfs_dir="" netfs_mount="" netfs_root="" netfs_skip_reason=""
netfs_server_pid="" netfs_client_pid=""
netfs_share=backing

netfs_kinds() { echo share share4 share1 sshfs smb smb-empty; }

netfs_delayfs_threads() {
  case $1 in share) echo 128 ;; share4) echo 4 ;; share1) echo 1 ;; esac
}

netfs_fail() {
  netfs_skip_reason=$*
  netfs_down
  return 1
}

netfs_packages_missing() {
  local command missing=()
  for command in "$@"; do command -v "$command" >/dev/null || missing+=("$command"); done
  [ ${#missing[@]} = 0 ] && return 1
  echo "${missing[*]}"
}

netfs_fuse_refused() {
  if [ ! -c /dev/fuse ]; then
    echo "no /dev/fuse"
  elif ! command -v fusermount3 >/dev/null; then
    echo "no fusermount3 (Debian: fuse3)"
  else
    return 1
  fi
}

netfs_port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

netfs_free_port() {
  local port tries
  for ((tries = 0; tries < 50; tries++)); do
    port=$((20000 + RANDOM % 40000))
    netfs_port_taken "$port" || { echo "$port"; return 0; }
  done
  return 1
}

# A child that has ended stays a zombie until waited for: that is not alive.
netfs_alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) && [[ $stat != *") Z "* ]]
}

# Waits up to 10 s for `check` to succeed while the process lives.
netfs_wait_for() {
  local pid=$1 tries
  shift
  for ((tries = 0; tries < 100; tries++)); do
    "$@" && return 0
    netfs_alive "$pid" || return 1
    sleep 0.1
  done
  return 1
}

netfs_stop() {
  local pid=$1 tries=0
  kill "$pid" 2>/dev/null || true
  while netfs_alive "$pid" && ((tries++ < 50)); do sleep 0.1; done
  if netfs_alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}

netfs_mounted() { mountpoint -q "$netfs_mount"; }

# Runs the FUSE client in the foreground, in the background, and waits for its mount.
netfs_start_client() {
  local name=$1
  shift
  "$@" >"$netfs_dir/client.log" 2>&1 &
  netfs_client_pid=$!
  netfs_wait_for "$netfs_client_pid" netfs_mounted ||
    netfs_fail "$name did not mount: $(netfs_client_said)"
}

netfs_client_said() { tail -n 2 "$netfs_dir/client.log" | tr '\n' ' '; }

netfs_delayfs_up() {
  local backing=$1 threads=$2
  [ -x "${netfs_delayfs:-}" ] || netfs_fail "delayfs not built (Debian: libfuse3-dev pkg-config)" || return 1
  netfs_start_client delayfs "$netfs_delayfs" "$backing" "$netfs_mount" -f \
    -o "delay_us=${DELAY_US:-500}" -o "max_threads=$threads" || return 1
  netfs_root=$netfs_mount
}

# A private sshd on a free loopback port: its own host key, and a user key made here that may log
# in as the current user from 127.0.0.1 only, by key only.
netfs_sshd_up() {
  local dir=$netfs_dir/sshd port tries
  mkdir -p "$dir"
  ssh-keygen -q -t ed25519 -N '' -C netfs-host -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -C netfs-user -f "$dir/user_key"
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  # The privilege separation folder sshd insists on, made by its service where it runs as one.
  [ -d /run/sshd ] || mkdir -m 0755 /run/sshd 2>/dev/null || true
  for ((tries = 0; tries < 5; tries++)); do
    port=$(netfs_free_port) || break
    netfs_sshd_config "$dir" "$port" >"$dir/sshd_config"
    "$(command -v sshd)" -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
    netfs_server_pid=$!
    if netfs_wait_for "$netfs_server_pid" netfs_port_taken "$port"; then
      echo "[127.0.0.1]:$port $(cut -d ' ' -f 1-2 "$dir/host_key.pub")" >"$dir/known_hosts"
      netfs_ssh_port=$port
      return 0
    fi
    netfs_stop "$netfs_server_pid"
  done
  netfs_fail "sshd did not start: $(tail -n 1 "$dir/sshd.log" 2>/dev/null)"
}

netfs_sshd_config() {
  local dir=$1 port=$2
  cat <<EOF
ListenAddress 127.0.0.1:$port
HostKey $dir/host_key
PidFile none
AuthorizedKeysFile $dir/authorized_keys
AuthenticationMethods publickey
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
UseDNS no
AllowUsers $(id -un)@127.0.0.1
Subsystem sftp internal-sftp
LogLevel ERROR
EOF
}

# No cache anywhere: sshfs's own directory cache is off and the kernel keeps no entry or attribute,
# so every lookup and stat is a round trip.
netfs_sshfs_up() {
  local backing=$1 dir=$netfs_dir/sshd
  netfs_sshd_up || return 1
  : >"$dir/ssh_config"
  netfs_start_client sshfs sshfs "$(id -un)@127.0.0.1:$backing" "$netfs_mount" -f \
    -F "$dir/ssh_config" -p "$netfs_ssh_port" \
    -o "IdentityFile=$dir/user_key,UserKnownHostsFile=$dir/known_hosts" \
    -o StrictHostKeyChecking=yes,BatchMode=yes,IdentitiesOnly=yes \
    -o dir_cache=no,entry_timeout=0,attr_timeout=0,negative_timeout=0 || return 1
  netfs_root=$netfs_mount
}

# A private smbd on a free loopback port, with every folder it keeps in the scratch folder, sharing
# the backing folder to a Samba user made here with a fresh password. Links are not followed (the
# generated trees link to . and ..); names Windows forbids are shown as mangled 8.3 names.
netfs_smbd_up() {
  local backing=$1 dir=$netfs_dir/smbd port tries
  [ "$(id -u)" = 0 ] || netfs_fail "smbd needs root" || return 1
  mkdir -p "$dir"/{state,lock,cache,private,pid,log}
  netfs_smb_password=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  for ((tries = 0; tries < 5; tries++)); do
    port=$(netfs_free_port) || break
    netfs_smb_config "$dir" "$port" "$backing" >"$dir/smb.conf"
    if ((tries == 0)); then
      printf '%s\n%s\n' "$netfs_smb_password" "$netfs_smb_password" |
        smbpasswd -c "$dir/smb.conf" -s -a "$(id -un)" >"$dir/smbpasswd.log" 2>&1 ||
        netfs_fail "smbpasswd refused: $(head -n 1 "$dir/smbpasswd.log")" || return 1
    fi
    # In a process group of its own: smbd signals its whole group as it ends.
    smbd --foreground -s "$dir/smb.conf" >"$dir/log/stdout" 2>&1 &
    netfs_server_pid=$!
    if netfs_wait_for "$netfs_server_pid" netfs_port_taken "$port"; then
      netfs_smb_port=$port
      return 0
    fi
    netfs_stop "$netfs_server_pid"
  done
  netfs_fail "smbd did not start: $(tail -n 1 "$dir/log/smbd.log" 2>/dev/null)"
}

netfs_smb_config() {
  local dir=$1 port=$2 backing=$3
  cat <<EOF
[global]
  server role = standalone server
  interfaces = lo
  bind interfaces only = yes
  smb ports = $port
  disable netbios = yes
  state directory = $dir/state
  lock directory = $dir/lock
  cache directory = $dir/cache
  private dir = $dir/private
  pid directory = $dir/pid
  ncalrpc dir = $dir/lock/ncalrpc
  binddns dir = $dir/private/bind-dns
  log file = $dir/log/smbd.log
  passdb backend = tdbsam:$dir/private/passdb.tdb
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
[$netfs_share]
  path = $backing
  read only = no
  valid users = $(id -un)
  follow symlinks = no
EOF
}

# smbnetfs reads its configuration and libsmbclient's from ~/.smb: `default` is what Debian ships
# (/etc/smbnetfs.conf, /etc/samba/smb.conf) as smbnetfs's FAQ says to set it up, `empty` holds only
# the password. It would scan the network for browsers beyond loopback: that is turned off on the
# command line. It takes its charset from the locale and in the C locale shows every non-ASCII name
# %-escaped, so it runs in a UTF-8 one, as a desktop session would. The share is reached by address
# and port, MOUNT/127.0.0.1:PORT/SHARE.
netfs_smb_up() {
  local backing=$1 client=$2 home=$netfs_dir/home auth
  netfs_smbd_up "$backing" || return 1
  mkdir -p "$home/.smb"
  auth="auth \"127.0.0.1\" \"$(id -un)\" \"$netfs_smb_password\""
  if [ "$client" = default ]; then
    [ -f /etc/smbnetfs.conf ] && [ -f /etc/samba/smb.conf ] ||
      netfs_fail "no /etc/smbnetfs.conf or /etc/samba/smb.conf to copy" || return 1
    cp /etc/smbnetfs.conf "$home/.smb/smbnetfs.conf"
    cp /etc/samba/smb.conf "$home/.smb/smb.conf"
    echo "$auth" >"$home/.smb/smbnetfs.auth"
    : >"$home/.smb/smbnetfs.host"
  else
    : >"$home/.smb/smb.conf"
    echo "$auth" >"$home/.smb/smbnetfs.conf"
  fi
  chmod 600 "$home/.smb"/*  # smbnetfs ignores a password others may read
  netfs_start_client smbnetfs env HOME="$home" LC_ALL=C.UTF-8 \
    smbnetfs "$netfs_mount" -f -o smb_query_browsers=false || return 1
  netfs_root=$netfs_mount/127.0.0.1:$netfs_smb_port/$netfs_share
  netfs_wait_for "$netfs_client_pid" test -d "$netfs_root" ||
    netfs_fail "smbnetfs does not show the share $netfs_share: $(netfs_client_said)"
}

netfs_missing_for() {
  case $1 in
    share | share1 | share4) return 1 ;;
    sshfs) netfs_packages_missing sshd ssh ssh-keygen sshfs ;;
    smb | smb-empty) netfs_packages_missing smbd smbpasswd smbnetfs ;;
  esac
}

netfs_up() {
  local kind=$1 backing=$2 scratch=$3 missing refused
  [ -z "$netfs_kind" ] || netfs_down
  netfs_skip_reason=""
  if refused=$(netfs_fuse_refused); then netfs_skip_reason=$refused; return 1; fi
  if missing=$(netfs_missing_for "$kind"); then netfs_skip_reason="not installed: $missing"; return 1; fi
  # Without a scratch folder of its own, every path below would start at the root.
  if ! netfs_dir=$(mktemp -d "$scratch/netfs-$kind.XXXXXX") || [ -z "$netfs_dir" ]; then
    netfs_dir=""
    netfs_skip_reason="no scratch folder in $scratch"
    return 1
  fi
  netfs_kind=$kind
  netfs_mount=$netfs_dir/mount
  mkdir "$netfs_mount"
  case $kind in
    share | share4 | share1) netfs_delayfs_up "$backing" "$(netfs_delayfs_threads "$kind")" ;;
    sshfs) netfs_sshfs_up "$backing" ;;
    smb) netfs_smb_up "$backing" default ;;
    smb-empty) netfs_smb_up "$backing" empty ;;
    *) netfs_fail "unknown network file system $kind" ;;
  esac
}

netfs_down() {
  [ -n "$netfs_kind" ] || return 0
  if [ -n "$netfs_mount" ] && mountpoint -q "$netfs_mount" 2>/dev/null; then
    fusermount3 -u "$netfs_mount" 2>/dev/null || fusermount3 -u -z "$netfs_mount" 2>/dev/null || true
  fi
  [ -z "$netfs_client_pid" ] || netfs_stop "$netfs_client_pid"
  [ -z "$netfs_server_pid" ] || netfs_stop "$netfs_server_pid"
  [ -z "$netfs_dir" ] || rm -rf "$netfs_dir"
  netfs_kind="" netfs_dir="" netfs_mount="" netfs_root="" netfs_server_pid="" netfs_client_pid=""
}
