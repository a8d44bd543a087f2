#!/usr/bin/env bash
# Every program that the Windows build ships loads only DLLs that Windows
# itself provides: a DLL of a library (zlib1.dll, libcurl.dll, a MinGW
# runtime) is on no computer, and with it missing the program never starts.
# And our programs import at start only Windows' KnownDLLs, which the loader
# never looks for in the program's own folder: every other system library
# (bcrypt.dll, crypt32.dll, ...) is delay-loaded, so that one planted beside
# a program that runs with full rights is never loaded. The installer's
# engine (kavrel-setup-*.exe) is not ours and is held to the first rule only.
#
#   imports_test.sh OBJDUMP FIXTURE PATH...
#
# FIXTURE is a program made to import a library's DLL and bcrypt.dll at
# start: the check must refuse both, or it proves nothing. Each PATH is a shipped program or a folder whose
# .exe and .dll files (at any depth) are all shipped.
set -euo pipefail
objdump="$1"
fixture="$2"
shift 2

# DLLs of Windows itself (names in lower case); the api-ms-win-* sets are
# matched below.
allowed=" kernel32.dll user32.dll gdi32.dll advapi32.dll shell32.dll ole32.dll oleaut32.dll comctl32.dll
  comdlg32.dll shlwapi.dll version.dll bcrypt.dll crypt32.dll ws2_32.dll secur32.dll wldap32.dll normaliz.dll
  iphlpapi.dll ntdll.dll msvcrt.dll userenv.dll wtsapi32.dll uxtheme.dll rpcrt4.dll netapi32.dll mpr.dll
  wintrust.dll psapi.dll msi.dll dbghelp.dll imm32.dll winmm.dll "
allowed=$(echo "$allowed" | tr -s ' \n' ' ')
# Windows' KnownDLLs among them (ntdll.dll is always loaded first).
known=" kernel32.dll user32.dll gdi32.dll advapi32.dll shell32.dll ole32.dll oleaut32.dll comdlg32.dll
  shlwapi.dll ws2_32.dll wldap32.dll normaliz.dll ntdll.dll msvcrt.dll rpcrt4.dll psapi.dll imm32.dll "
known=$(echo "$known" | tr -s ' \n' ' ')

# Prints "FILE: DLL" for each DLL of FILE that is not Windows's own; fails
# when objdump cannot read FILE.
foreign_imports() {
  local file="$1" text dlls
  text=$("$objdump" -p "$file" 2>&1) || return 1
  dlls=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$text" | tr 'A-Z' 'a-z' | tr -d '\r')
  local dll
  for dll in $dlls; do
    case "$dll" in api-ms-win-*.dll | ext-ms-win-*.dll) continue ;; esac
    case "$allowed" in *" $dll "*) ;; *) echo "$file: $dll"; continue ;; esac
    case "$(basename "$file")" in kavrel-setup-*.exe) continue ;; esac
    case "$known" in *" $dll "*) ;; *) echo "$file: $dll (not a KnownDLL: delay-load it)" ;; esac
  done
}

status=0
refused=$(foreign_imports "$fixture") || refused=""
for dll in zlib1.dll bcrypt.dll; do
  if ! grep -qi "$dll" <<<"$refused"; then
    echo "the check did not refuse $fixture, which imports $dll"
    status=1
  fi
done

files=()
for path in "$@"; do
  if [ -d "$path" ]; then
    while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$path" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
  elif [ -f "$path" ]; then
    files+=("$path")
  else
    echo "missing: $path"
    status=1
  fi
done
[ "${#files[@]}" -gt 0 ] || { echo "no program to check"; exit 1; }
for f in "${files[@]}"; do
  out=$(foreign_imports "$f") || { echo "unreadable: $f"; status=1; continue; }
  if [ -n "$out" ]; then
    echo "$out"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "${#files[@]} programs import only Windows's own DLLs, ours only KnownDLLs at start"
exit "$status"
