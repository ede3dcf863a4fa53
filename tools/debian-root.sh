# tools/debian-root.sh: sourced by the stages that build and try the Debian
# package in a root of their own (tools/debian-check, tools/arm64-check).
#
#   debian_root DIR    a fresh Debian 12 build root at DIR: `debootstrap
#                      --variant=buildd bookworm` (build-essential and apt,
#                      nothing else) from the mirror this machine's apt uses.
#                      With PELLARK_DEBIAN_ROOT set (.ci/run sets it), that
#                      root is made once per run and DIR is a copy of it.
#   in_root DIR [-n] -- COMMAND
#                      runs COMMAND (a bash script) as root in DIR, with /proc,
#                      /sys, /dev and a /tmp of its own mount namespace, on
#                      this machine's network (apt reaches the mirror); with -n
#                      in a network namespace of its own, only its loopback.
# Needs root and debootstrap.

debian_mirror() {
  local mirror
  mirror="$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)"
  [[ -n "$mirror" ]] || mirror="$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list)"
  echo "$mirror"
}

# debootstrap_root DIR: the root itself.
debootstrap_root() {
  local dir="$1" mirror
  mirror="$(debian_mirror)"
  echo "debian-root: debootstrap buildd bookworm from $mirror"
  mkdir -p "$(dirname "$dir")"
  debootstrap --variant=buildd bookworm "$dir" "$mirror" >"$dir.debootstrap.log" 2>&1 ||
    { tail -20 "$dir.debootstrap.log" >&2; return 1; }
  rm -f "$dir.debootstrap.log"
  # What a machine has beside its packages: a resolver, the names of its
  # loopback, and apt that takes no recommends (a build root holds what is
  # asked for, nothing more).
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$dir/etc/hosts"
  echo 'APT::Install-Recommends "false";' >"$dir/etc/apt/apt.conf.d/90no-recommends"
  touch "$dir/.pellark-root-complete"
}

debian_root() {
  local dir="$1"
  if [[ -z "${PELLARK_DEBIAN_ROOT:-}" ]]; then
    debootstrap_root "$dir"
    return
  fi
  if [[ ! -e "$PELLARK_DEBIAN_ROOT/.pellark-root-complete" ]]; then
    rm -rf --one-file-system "$PELLARK_DEBIAN_ROOT"
    debootstrap_root "$PELLARK_DEBIAN_ROOT" || return 1
  fi
  echo "debian-root: a copy of this run's build root"
  cp -a "$PELLARK_DEBIAN_ROOT" "$dir"
}

in_root() {
  local dir="$1"; shift
  local unshare_args=() lo=0
  while [[ "$1" != -- ]]; do
    [[ "$1" == -n ]] && lo=1
    unshare_args+=("$1"); shift
  done
  shift
  unshare -m --propagation private "${unshare_args[@]}" bash -c '
    set -e
    r="$1"; lo="$2"; shift 2
    if [ "$lo" = 1 ]; then ip link set lo up; fi
    mount --bind "$r" "$r"
    mount -t proc proc "$r/proc"
    mount --rbind /sys "$r/sys"
    mount --rbind /dev "$r/dev"
    mount -t tmpfs tmpfs "$r/tmp"
    cd "$r"
    mkdir -p .old-root
    pivot_root . .old-root
    cd /
    umount -l /.old-root
    exec /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      TERM=dumb LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive bash -c "$*"' _ "$dir" "$lo" "$@"
}
