#!/usr/bin/env bash
# Makes a tree of real files from this machine for bench/snapshot_bench.sh
# (SNAPSHOT_BENCH_TREE=DIR): documents, man pages, locales, icons and fonts,
# Perl and Python modules, program files and Windows libraries, with the
# already-compressed files among them (gzip'd pages and changelogs, PNG
# icons, wheels). Only regular files are copied, each as a file of its own
# (links are left out, hard links become separate files), so that the
# snapshot takes the whole tree.
#   bench/real_tree.sh DEST
set -euo pipefail
dest="${1:?usage: real_tree.sh DEST}"
[ ! -e "$dest" ] || { echo "$dest exists already" >&2; exit 1; }
mkdir -p "$dest"
for d in /usr/share/doc /usr/share/man /usr/share/locale /usr/share/icons /usr/share/fonts /usr/share/perl \
         /usr/share/mime /usr/lib/python3 /usr/lib/python3.11 /usr/lib/x86_64-linux-gnu/wine /usr/bin; do
  [ -d "$d" ] || continue
  (cd / && find "${d#/}" -type f -readable -print0 | xargs -0 -r cp --parents -t "$dest")
done
echo "tree: $(find "$dest" -type f | wc -l) files, $(du -sm --apparent-size "$dest" | cut -f1) MB"
