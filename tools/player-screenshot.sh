#!/usr/bin/env bash
# Saves PNGs of the player playing the demo clip into docs/screenshots/: the window alone
# (player.png) and with the control panel beside it on its Controls tab (player-control-panel.png),
# and the window with its playlist (playlist.png).
#
# Runs the real Midavo program under Xvfb in a scratch folder holding playerwin.so, vidcore.so,
# the demo clip and the default key bindings; the player's screenshot hook
# (MIDAVO_PLAYERWIN_SHOT) takes the pictures and performs "Shutdown Application".
#
# Usage: tools/player-screenshot.sh [build dir]     (default: build, as ./dev.sh uses)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" 2>/dev/null && pwd) || {
  echo "no build folder ${1:-$ROOT/build}: run ./dev.sh build first" >&2
  exit 2
}
OUT="$ROOT/docs/screenshots"

cmake --build "$BUILD" --target Midavo vidcore playerwin midavo_demo

RUN=$(mktemp -d)
LIST_RUN=$(mktemp -d)
trap 'rm -rf "$RUN" "$LIST_RUN"' EXIT
mkdir -p "$RUN/Modules" "$OUT"
cp "$BUILD/out/Modules/vidcore.so" "$BUILD/out/Modules/playerwin.so" "$RUN/Modules/"
cat > "$RUN/settings.ini" <<INI
[Input.Keyboard]
2561=Enter
2563=SpaceBar
2562=S
2565=Right
2566=Left
65026=Ctrl + P
65535=Ctrl + Q

[PlayerWindow]
OpenAtStart=$BUILD/out/demo/midavo-demo.avi
INI
rm -f "$OUT"/player.png "$OUT"/player-control-panel.png

cd "$RUN"
MIDAVO_PLAYERWIN_SHOT="$OUT" QT_QPA_PLATFORM=xcb \
  timeout 120 xvfb-run -a -s "-screen 0 1480x660x24" "$BUILD/out/Midavo"

# The window with playlist.so beside it: the list is seeded through the playlist's session file,
# the demo clip current (bold), a broken entry marked as the list marks one that failed, a file
# that is missing and a stream. The first picture of the run is the one wanted.
cmake --build "$BUILD" --target playlist
mkdir -p "$LIST_RUN/Modules" "$LIST_RUN/music" "$LIST_RUN/shots"
cp "$BUILD/out/Modules/vidcore.so" "$BUILD/out/Modules/playerwin.so" "$BUILD/out/Modules/playlist.so" \
  "$LIST_RUN/Modules/"
for name in Morning "Harbour Lights" Evening "03 Broken"; do printf 'x' > "$LIST_RUN/music/$name.mp3"; done
cat > "$LIST_RUN/settings.ini" <<INI
[Input.Keyboard]
2561=Enter
2563=SpaceBar
2562=S
2565=Right
2566=Left
65026=Ctrl + P
65535=Ctrl + Q

[ModuleSets]
Count=1
Set1=Default
Modules1=Player Window|Playlist|Simple Playback
Active=Default

[PlayerWindow]
OpenAtStart=$BUILD/out/demo/midavo-demo.avi
INI
cat > "$LIST_RUN/playlist.m3u8" <<M3U
#EXTM3U
#EXTINF:20,Midavo demo clip
$BUILD/out/demo/midavo-demo.avi
#EXTINF:-1,Morning
$LIST_RUN/music/Morning.mp3
#EXTINF:-1,Harbour Lights
$LIST_RUN/music/Harbour Lights.mp3
#X-MIDAVO-STATE:3,could not be opened
$LIST_RUN/music/03 Broken.mp3
$LIST_RUN/music/04 Missing.mp3
#EXTINF:-1,Evening
$LIST_RUN/music/Evening.mp3
#EXTINF:-1,Radio stream
http://127.0.0.1:9/stream
#X-MIDAVO-CURRENT:0
M3U
(cd "$LIST_RUN" && MIDAVO_PLAYERWIN_SHOT="$LIST_RUN/shots" QT_QPA_PLATFORM=xcb \
  timeout 120 xvfb-run -a -s "-screen 0 1480x660x24" "$BUILD/out/Midavo")
cp "$LIST_RUN/shots/player.png" "$OUT/playlist.png"

ls "$OUT"/player.png "$OUT"/player-control-panel.png "$OUT"/playlist.png
