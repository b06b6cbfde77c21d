#!/usr/bin/env bash
# Saves docs/screenshots/player-subtitles.png: the player playing a film with two audio languages,
# subtitles and chapters, the German audio and subtitles chosen by the languages setting.
#
# Makes the film with ffmpeg, then runs the real Midavo program under Xvfb in a scratch folder;
# the player's screenshot hook (MIDAVO_PLAYERWIN_SHOT) takes the picture and ends the program.
#
# Usage: tools/subtitles-screenshot.sh [build dir]     (default: build, as ./dev.sh uses)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" 2>/dev/null && pwd) || {
  echo "no build folder ${1:-$ROOT/build}: run ./dev.sh build first" >&2
  exit 2
}
OUT="$ROOT/docs/screenshots"

cmake --build "$BUILD" --target Midavo vidcore playerwin

RUN=$(mktemp -d)
trap 'rm -rf "$RUN"' EXIT
mkdir -p "$RUN/Modules" "$RUN/shot" "$OUT"
cp "$BUILD/out/Modules/vidcore.so" "$BUILD/out/Modules/playerwin.so" "$RUN/Modules/"

cd "$RUN"
printf '1\n00:00:00,500 --> 00:00:09,500\nUntertitel in der Sprache, die Sie lesen\n' > de.srt
printf '1\n00:00:00,500 --> 00:00:09,500\nSubtitles in the language you read\n' > en.srt
printf ';FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=4000\ntitle=Opening\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=4000\nEND=10000\ntitle=Middle\n' > chapters.txt
ffmpeg -v error -y -f lavfi -i "testsrc2=s=640x360:r=25:d=10" -f lavfi -i "sine=f=440:d=10" \
  -f lavfi -i "sine=f=660:d=10" -i en.srt -i de.srt -i chapters.txt \
  -map 0 -map 1 -map 2 -map 3 -map 4 -map_chapters 5 -c:v libx264 -preset ultrafast -c:a libvorbis \
  -c:s srt -metadata:s:a:0 language=eng -metadata:s:a:1 language=ger -metadata:s:s:0 language=eng \
  -metadata:s:s:1 language=ger -disposition:a:0 default film.mkv

cat > settings.ini <<INI
[Playback]
Languages=fr,de

[PlayerWindow]
OpenAtStart=$RUN/film.mkv
INI

MIDAVO_PLAYERWIN_LOG="${MIDAVO_PLAYERWIN_LOG:-}" MIDAVO_PLAYERWIN_SHOT="$RUN/shot" QT_QPA_PLATFORM=xcb \
  timeout 120 xvfb-run -a -s "-screen 0 1480x660x24" "$BUILD/out/Midavo"
cp "$RUN/shot/player.png" "$OUT/player-subtitles.png"
ls "$OUT/player-subtitles.png"
