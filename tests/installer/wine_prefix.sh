# Sourced by the installer tests: a Wine prefix of their own at $1, made
# afresh (a computer on which the installers have never run), whose
# schtasks.exe is the test double from the Windows build's bin folder $2
# (the installer starts the system's own schtasks.exe by its full path).
# wineserver is ended when the sourcing script exits.
kavrel_fresh_prefix() {
  local prefix=$1 bin=$2
  rm -rf "$prefix"
  mkdir -p "$(dirname "$prefix")"
  export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64
  # No Mono or Gecko; the schtasks.exe placed in system32 wins over Wine's own.
  export WINEDLLOVERRIDES="mscoree,mshtml=;schtasks.exe=n"
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  wineboot -i >/dev/null 2>&1
  wineserver -w
  cp "$bin/schtasks.exe" "$WINEPREFIX/drive_c/windows/system32/schtasks.exe"
}

winpath() { printf 'Z:%s' "$(printf '%s' "$1" | sed 's#/#\\#g')"; }
