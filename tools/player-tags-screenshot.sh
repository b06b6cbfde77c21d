#!/usr/bin/env bash
# Saves a PNG of the player playing a tagged MP3 into docs/screenshots/player-tags.png: the
# window's title from the tags ("Artist – Title") and the cover in place of a picture.
#
# Makes the MP3 with ffmpeg (a tone, ID3v2 title, artist, album and a front cover), runs the real
# Midavo program under Xvfb on a session bus of its own with playerwin.so, vidcore.so and
# mpris.so, and lets the player's screenshot hook (MIDAVO_PLAYERWIN_SHOT) take the picture.
#
# Usage: tools/player-tags-screenshot.sh [build dir]     (default: build, as ./dev.sh uses)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" 2>/dev/null && pwd) || {
  echo "no build folder ${1:-$ROOT/build}: run ./dev.sh build first" >&2
  exit 2
}
OUT="$ROOT/docs/screenshots"

cmake --build "$BUILD" --target Midavo vidcore playerwin mpris

RUN=$(mktemp -d)
trap 'rm -rf "$RUN"' EXIT
mkdir -p "$RUN/Modules" "$RUN/shots" "$OUT"
cp "$BUILD/out/Modules/vidcore.so" "$BUILD/out/Modules/playerwin.so" "$BUILD/out/Modules/mpris.so" "$RUN/Modules/"
ffmpeg -v error -f lavfi -i "mandelbrot=s=320x320" -frames:v 1 "$RUN/cover.png"
ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=30" -i "$RUN/cover.png" \
  -map 0:a -map 1:v -c:a libmp3lame -c:v copy -id3v2_version 3 \
  -metadata title="Morning Tone" -metadata artist="The Oscillators" -metadata album="Test Signals" \
  -metadata:s:v comment="Cover (front)" "$RUN/tone.mp3"
cat > "$RUN/settings.ini" <<INI
[Input.Keyboard]
2561=Enter
2563=SpaceBar
2562=S
65026=Ctrl + P
65535=Ctrl + Q

[PlayerWindow]
OpenAtStart=$RUN/tone.mp3
INI

cd "$RUN"
MIDAVO_PLAYERWIN_SHOT="$RUN/shots" QT_QPA_PLATFORM=xcb \
  timeout 120 dbus-run-session -- xvfb-run -a -s "-screen 0 1480x660x24" "$BUILD/out/Midavo"

cp "$RUN/shots/player.png" "$OUT/player-tags.png"
ls "$OUT/player-tags.png"
