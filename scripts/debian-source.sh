# Functions for the MinGW library builds: Debian's source packages, unpacked
# with their patches, and the manifest that records what was built.
# Sourced, not run.

# A deb-src entry derived from the system's own apt source.
ensure_deb_src() {
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
        | $SUDO tee /etc/apt/sources.list.d/kavrel-deb-src.sources >/dev/null
    else
      grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
        | $SUDO tee /etc/apt/sources.list.d/kavrel-deb-src.list >/dev/null
    fi
    $SUDO apt-get update -qq
  fi
}

# unpack_patched PACKAGE DIR: the current source package, every patch of its
# series applied (dpkg-source fails when one does not apply).
unpack_patched() {
  apt-get source -qq --download-only "$1" >/dev/null 2>&1 || apt-get source -qq --download-only "$1"
  local dsc
  dsc="$(ls ./"$1"_*.dsc | sort -V | tail -1)"
  dpkg-source -x "$dsc" "$2" >/dev/null 2>&1 || dpkg-source -x "$dsc" "$2" >/dev/null
  local listed applied
  listed="$(grep -cvE '^\s*(#|$)' "$2/debian/patches/series" 2>/dev/null || true)"
  applied="$(grep -c . "$2/.pc/applied-patches" 2>/dev/null || true)"
  if [ "${listed:-0}" != "${applied:-0}" ]; then
    echo "debian-source: $1: ${applied:-0} of ${listed:-0} patches applied" >&2
    return 1
  fi
}

source_version() {  # DIR
  dpkg-parsechangelog -l "$1/debian/changelog" -S Version
}

# The manifest: "source NAME", "version V", then one "patch NAME" line per
# applied patch, in the order applied.
manifest_text() {  # PACKAGE DIR
  echo "source $1"
  echo "version $(source_version "$2")"
  if [ -f "$2/.pc/applied-patches" ]; then
    sed 's/^/patch /' "$2/.pc/applied-patches"
  fi
}

# The newest source version that apt's own lists know (no network).
candidate_version() {  # PACKAGE
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -1
}

# True when PREFIX holds a patched build of the source version apt offers:
# a newer Debian revision (a security update) is built again.
manifest_current() {  # PREFIX PACKAGE
  local want
  want="$(candidate_version "$2")"
  [ -n "$want" ] && grep -qxF "version $want" "$1/kavrel-source.txt" 2>/dev/null \
    && grep -q '^patch ' "$1/kavrel-source.txt"
}

write_manifest() {  # PREFIX PACKAGE DIR
  manifest_text "$2" "$3" | $SUDO tee "$1/kavrel-source.txt" >/dev/null
}
