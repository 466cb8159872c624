#!/usr/bin/env bash
# Runs a Windows test program of tavro-view's window on an X server of its
# own (Xvfb), inside the Wine prefix e2e_run.sh made for it:
#   view_run.sh SHOTS PROGRAM [ARGS...]
# The prefix gets a virtual desktop (Wine then draws the windows' frames, as
# Windows does, where a bare X server has no window manager to draw them),
# so that every window of the test, the program's and tavro-view's, is on
# one desktop. The program finds SHOTS in TAVRO_VIEW_SHOTS and writes its
# screenshots there as .bmp files, which become .png files afterwards (the
# docs' pictures, make docs-screenshot). The X server is ended however the
# program ends.
# TAVRO_VIEW_DPI (96 unless set): the screen's pixels per inch, for windows
# that scale (Wine's LogPixels); the desktop and the X screen grow with it,
# and the pictures go to SHOTS-DPI.
set -u
shots=${1:?usage: view_run.sh SHOTS PROGRAM [ARGS...]}
shift
: "${WINEPREFIX:?view_run.sh runs inside e2e_run.sh, which sets WINEPREFIX}"
dpi=${TAVRO_VIEW_DPI:-96}
desktop=$((1100 * dpi / 96))x$((860 * dpi / 96))
screen=$((1280 * dpi / 96))x$((1024 * dpi / 96))
[ "$dpi" = 96 ] || shots=$shots-$dpi
mkdir -p "$shots"
shots=$(cd "$shots" && pwd)
work=$(mktemp -d)
xpid=
finish() {
  if [ -n "$xpid" ]; then
    kill "$xpid" 2>/dev/null
    wait "$xpid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap finish EXIT

# Xvfb picks a free display number and writes it once it accepts clients,
# so that tests running side by side never meet.
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xpid=$!
for _ in $(seq 1 600); do
  [ -s "$work/display" ] && break
  if ! kill -0 "$xpid" 2>/dev/null; then
    echo "view_run.sh: Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
[ -s "$work/display" ] || { echo "view_run.sh: Xvfb gave no display within 30 s" >&2; exit 1; }
export DISPLAY=:$(head -n 1 "$work/display")

# Wine's own fonts (fonts-wine: Tahoma, and Marlett for the frames' buttons)
# into the prefix's Fonts folder, where this Wine looks for them: it does not
# look in the folder the package puts them in. Links, in the prefix's own
# folder (the copy's folders are its own; only its files are the template's).
fonts=/usr/share/wine/fonts
if [ -d "$fonts" ]; then
  ln -sf "$fonts"/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null
fi

wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1 &&
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$desktop" /f >/dev/null 2>&1 &&
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1 ||
  { echo "view_run.sh: cannot set the prefix's virtual desktop" >&2; exit 1; }
# The desktop is made by the first program that needs one, as the registry
# says then: reg's own, without the setting, would stay until the server ends.
wineserver -k
wineserver -w

rm -f "$shots"/*.bmp
TAVRO_VIEW_SHOTS=$shots wine "$@"
status=$?
for bmp in "$shots"/*.bmp; do
  [ -f "$bmp" ] || continue
  # No time stamps in the file: the same picture gives the same bytes.
  convert "$bmp" -strip -define png:exclude-chunks=date,time "${bmp%.bmp}.png" && rm -f "$bmp"
done
exit "$status"
