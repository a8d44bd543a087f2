# Wine prefixes for the Windows programs of the tests and of scripts/dev.sh,
# made in one way. Sourced by sh or bash.
#
# Booting a prefix (wineboot) takes from ten seconds to over a minute under
# load; so a build tree boots one template once and every prefix is a copy
# of it (a fraction of a second). The template itself never runs a program.
#
#   kavrel_wine_env PREFIX              the environment of Wine in PREFIX
#   kavrel_wine_prefix TEMPLATE PREFIX  PREFIX made afresh from TEMPLATE
#   kavrel_wine_prefix_once TEMPLATE PREFIX
#                                       PREFIX from TEMPLATE unless it exists
#   kavrel_wine_end WORK STATUS         ends the wineserver of $WINEPREFIX;
#                                       removes WORK when STATUS is 0, keeps
#                                       it for the log otherwise
#   winpath PATH                        the Unix PATH as Windows programs
#                                       under Wine name it (drive Z:)
# Two runs may make the same template or prefix at once: a lock file beside
# it orders them, and a marker inside says that it is complete.

winpath() {  # PATH
  printf 'Z:%s' "$(printf '%s' "$1" | sed 's#/#\\#g')"
}

kavrel_wine_env() {
  export WINEPREFIX="$1" WINEDEBUG=-all WINEARCH=win64
  # No Mono or Gecko (nothing of ours needs them; they are large and slow).
  export WINEDLLOVERRIDES="mscoree,mshtml="
}

kavrel_wine_template() {  # TEMPLATE
  [ -f "$1/.kavrel-ready" ] && return 0
  mkdir -p "$(dirname "$1")"
  (
    flock 9
    if [ ! -f "$1/.kavrel-ready" ]; then
      rm -rf "$1"
      mkdir -p "$1"
      kavrel_wine_env "$1"
      wineboot -i >/dev/null 2>&1
      wineserver -w
      touch "$1/.kavrel-ready"
    fi
  ) 9>"$1.lock"
}

kavrel_wine_prefix() {  # TEMPLATE PREFIX
  kavrel_wine_template "$1" || return 1
  rm -rf "$2" "$2.part"
  mkdir -p "$(dirname "$2")"
  # A copy keeps the marker: the prefix is complete once the copy is.
  cp -a --reflink=auto "$1" "$2.part" && mv "$2.part" "$2"
}

kavrel_wine_prefix_once() {  # TEMPLATE PREFIX
  [ -f "$2/.kavrel-ready" ] && return 0
  mkdir -p "$(dirname "$2")"
  (
    flock 9
    [ -f "$2/.kavrel-ready" ] || kavrel_wine_prefix "$1" "$2"
  ) 9>"$2.lock"
}

kavrel_wine_end() {  # WORK STATUS
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  if [ "$2" -eq 0 ]; then
    rm -rf "$1"
  else
    echo "kept for the log: $1"
  fi
}
