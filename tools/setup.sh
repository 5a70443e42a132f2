#!/bin/sh
# Installs what building and testing brenvolt needs on a Debian-family machine.
# Idempotent: when everything is present it changes nothing and prints nothing.
#
# Debian 12 has no yyjson; its unstable suite ships libyyjson-dev 0.12, which depends only on libc6.
# We take it from the mirror this machine already uses, pinned so that nothing else ever comes from
# unstable.
set -eu

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then echo sudo; else
      echo "tools/setup.sh: installing system packages needs root (or sudo)" >&2; exit 1
    fi
  fi
}

yyjson_ok() {
  pkg-config --exists 'yyjson >= 0.12' 2>/dev/null
}

# The Debian archive URI the machine is configured with (deb822 or one-line sources), not a security
# or third-party source.
debian_mirror() {
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk '/^URIs:/ { for (i = 2; i <= NF; i++) print $i }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }' "$f"
    done
  } | grep -E '/debian/?$' | grep -v -- '-security' | head -n 1
}

SUDO=$(need_root)
apt_updated=0
apt_install() {
  if [ "$apt_updated" -eq 0 ]; then
    $SUDO apt-get update -qq >/dev/null
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

missing=""
dpkg -s r-base-dev >/dev/null 2>&1 || missing="$missing r-base-dev"
dpkg -s zlib1g-dev >/dev/null 2>&1 || missing="$missing zlib1g-dev"
dpkg -s pkg-config >/dev/null 2>&1 || missing="$missing pkg-config"
for p in r-cran-testthat r-cran-withr r-cran-jsonlite r-cran-data.table r-cran-haven r-cran-xml2 r-cran-bit64 r-cran-cli r-cran-roxygen2 python3-jsonschema; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "tools/setup.sh: installing$missing"
  # shellcheck disable=SC2086
  apt_install $missing
fi

# A Latin-1 locale for the test of file names in such a session (skipped without one).
if command -v localedef >/dev/null 2>&1 && ! locale -a 2>/dev/null | grep -qi '^en_US\.iso88591$'; then
  $SUDO localedef -i en_US -f ISO-8859-1 en_US.ISO-8859-1 >/dev/null 2>&1 || true
fi

if ! yyjson_ok; then
  mirror=$(debian_mirror)
  if [ -z "$mirror" ]; then
    echo "tools/setup.sh: no Debian mirror found in the apt sources; install libyyjson-dev >= 0.12 by hand" >&2
    exit 1
  fi
  echo "tools/setup.sh: installing libyyjson-dev 0.12 from Debian unstable (pinned)"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  printf 'Types: deb\nURIs: %s\nSuites: unstable\nComponents: main\nSigned-By: %s\n' "$mirror" "$keyring" |
    $SUDO tee /etc/apt/sources.list.d/brenvolt-unstable.sources >/dev/null
  # Nothing from unstable unless named here.
  printf 'Package: *\nPin: release a=unstable\nPin-Priority: -1\n\nPackage: libyyjson-dev libyyjson0\nPin: release a=unstable\nPin-Priority: 500\n' |
    $SUDO tee /etc/apt/preferences.d/brenvolt-yyjson >/dev/null
  apt_updated=0
  apt_install libyyjson-dev
  if ! yyjson_ok; then
    echo "tools/setup.sh: libyyjson-dev was installed but pkg-config does not report yyjson >= 0.12" >&2
    exit 1
  fi
fi
