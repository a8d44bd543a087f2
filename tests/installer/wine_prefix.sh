# Sourced by the installer tests: a Wine prefix of their own at $1, fresh
# (a computer on which the installers have never run: a copy of the build
# tree's template $KAVREL_WINE_TEMPLATE, see cmake/wine-prefix.sh), whose
# schtasks.exe is the test double from the Windows build's bin folder $2
# (the installer starts the system's own schtasks.exe by its full path).
# wineserver is ended when the sourcing script exits; kavrel_wine_end
# removes the test's folder when the test passed.
. "$(dirname "${BASH_SOURCE[0]}")/../../cmake/wine-prefix.sh"

kavrel_fresh_prefix() {
  local prefix=$1 bin=$2
  : "${KAVREL_WINE_TEMPLATE:?the template prefix of the Windows build tree}"
  kavrel_wine_prefix "$KAVREL_WINE_TEMPLATE" "$prefix"
  kavrel_wine_env "$prefix"
  # The schtasks.exe placed in system32 wins over Wine's own.
  export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;schtasks.exe=n"
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  cp "$bin/schtasks.exe" "$WINEPREFIX/drive_c/windows/system32/schtasks.exe"
}
