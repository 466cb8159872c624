#!/usr/bin/env bash
# The Wine prefixes of the tests under Wine:
#   e2e_prefix.sh setup TEMPLATE   makes the template prefix that e2e_run.sh
#                                  copies, unless a current one is there
#   e2e_prefix.sh copy TEMPLATE PREFIX
#                                  makes PREFIX anew as a copy of TEMPLATE:
#                                  drive_c, which Wine only reads, as hard
#                                  links; the registry files and the rest as
#                                  copies, since module registrations go there
#                                  and must not reach the template
#   e2e_prefix.sh cleanup DIR      ends the wineserver of every prefix in DIR
# (e2e_run.sh ends its own; cleanup catches a run that was killed).
#
# A new prefix holds about 1.3 GB, nearly all of it copies of Wine's own
# DLLs and programs (its "builtin" files), byte for byte. In the template each
# such copy is replaced by a symbolic link to the file it was copied from, so
# that a prefix takes about 20 MB; the prefix then must never be updated by
# wineboot, which would write through the links into Wine's installation:
# .update-timestamp says "disable", and a template of another Wine version is
# made anew instead. Build trees may share one template (make passes
# build/wine-template): a lock keeps two setups from making it at once.
set -u
mode=${1:-} dir=${2:-}
[ -n "$dir" ] || { echo "usage: $0 setup TEMPLATE | copy TEMPLATE PREFIX | cleanup DIR" >&2; exit 2; }

# Wine's folders of Windows DLLs and programs (x86_64-windows, i386-windows).
wine_dll_dirs() {
  local d
  for d in /usr/lib/*/wine/*-windows /usr/lib/wine/*-windows /usr/lib64/wine/*-windows /usr/lib32/wine/*-windows \
           /usr/local/lib*/wine/*-windows /opt/wine*/lib*/wine/*-windows; do
    [ -d "$d" ] && echo "$d"
  done
}

# Replaces every file under $1 that is a byte-for-byte copy of a file of the
# same name in Wine's folders by a link to it.
link_builtins() {
  local root=$1 f name d c
  local -a dirs
  mapfile -t dirs < <(wine_dll_dirs)
  [ ${#dirs[@]} -gt 0 ] || return 0
  while IFS= read -r -d '' f; do
    name=${f##*/}
    for d in "${dirs[@]}"; do
      c=$d/$name
      if [ -f "$c" ] && cmp -s "$f" "$c"; then
        ln -sf "$c" "$f" || return 1
        break
      fi
    done
  done < <(find "$root" -type f -print0)
}

# What a template must match to be used: the Wine it was made with.
stamp() { echo "tavro template 1: $(wine --version 2>/dev/null); $(wine_dll_dirs | tr '\n' ' ')"; }

case "$mode" in
  setup)
    mkdir -p "$(dirname "$dir")"
    template=$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir")
    exec 9>"$template.lock"
    flock 9
    want=$(stamp)
    if [ -f "$template/system.reg" ] && [ "$(cat "$template/.tavro-template" 2>/dev/null)" = "$want" ]; then
      exit 0
    fi
    # What a setup that was killed left half made.
    rm -rf "$template".new.*
    work=$template.new.$$
    mkdir -p "$work"
    export WINEPREFIX=$work
    start=$(date +%s)
    wineboot -i >/dev/null 2>&1
    wineserver -w
    [ -f "$WINEPREFIX/system.reg" ] || { echo "wineboot made no prefix in $WINEPREFIX" >&2; rm -rf "$work"; exit 1; }
    echo disable >"$work/.update-timestamp"
    link_builtins "$work/drive_c" || { echo "cannot link Wine's files into $work" >&2; rm -rf "$work"; exit 1; }
    echo "$want" >"$work/.tavro-template"
    rm -rf "$template"
    mv "$work" "$template"
    echo "made the template prefix $template in $(( $(date +%s) - start )) s: $(du -sh "$template" | cut -f1)"
    ;;
  copy)
    prefix=${3:?usage: $0 copy TEMPLATE PREFIX}
    [ -f "$dir/system.reg" ] || { echo "e2e_prefix.sh: no template prefix in $dir" >&2; exit 1; }
    rm -rf "$prefix"
    mkdir -p "$prefix"
    (
      # Not while a setup is making the template anew.
      flock -s 9
      cp -al "$dir/drive_c" "$prefix/" 2>/dev/null || cp -a "$dir/drive_c" "$prefix/" || exit 1
      for f in "$dir"/* "$dir"/.[!.]*; do
        [ -e "$f" ] && [ "${f##*/}" != drive_c ] && { cp -a "$f" "$prefix/" || exit 1; }
      done
    ) 9>>"$dir.lock"
    ;;
  cleanup)
    for p in "$dir"/*/; do
      [ -f "$p/system.reg" ] && WINEPREFIX=${p%/} wineserver -k 2>/dev/null
    done
    exit 0
    ;;
  *) echo "usage: $0 setup TEMPLATE | copy TEMPLATE PREFIX | cleanup DIR" >&2; exit 2 ;;
esac
