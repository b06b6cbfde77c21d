#!/usr/bin/env bash
# The installed Midavo as a user meets it: installs the build into a fresh prefix, then runs the
# launcher bin/midavo with a home folder of the test's own. It must make the user's folder with
# links to the installed plug-ins, keep them current when plug-ins come and go without touching
# the user's own files, start the program in that folder with the directory the command was
# typed in, and the menu entry must pass desktop-file-validate.
#
#   launcher_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/midavo bin/Midavo share/applications/midavo.desktop \
         share/icons/hicolor/scalable/apps/midavo.svg; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
for size in 16 22 24 32 48 64 128 256; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/midavo.png
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  # The PNG signature and the width and height of its header.
  [ "$(od -An -tx1 -N8 "$png" | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$png is no PNG"
  [ "$(od -An -tu4 --endian=big -j16 -N8 "$png" | xargs)" = "$size $size" ] || fail "$png is not $size px"
done
desktop-file-validate "$prefix/share/applications/midavo.desktop" || fail "desktop-file-validate"
grep -qx 'Exec=midavo %U' "$prefix/share/applications/midavo.desktop" || fail "Exec is not the launcher"

mkdir -p "$work/home" "$work/typed here"
export HOME=$work/home
unset XDG_DATA_HOME MIDAVO_CALLER_DIR
user=$HOME/.local/share/midavo
launch() { (cd "$work/typed here" && env -u DISPLAY "$prefix/bin/midavo" "$@"); }

# First use, with the real program: it answers without a display.
launch --version | grep -qx "Midavo 4.0.0" || fail "the installed program did not answer --version"
[ -d "$user/Modules" ] || fail "no $user/Modules"
for lib in "$prefix"/lib/midavo/Modules/*.so; do
  link=$user/Modules/$(basename "$lib")
  [ -L "$link" ] && [ "$(readlink "$link")" = "$lib" ] || fail "$link does not link to $lib"
done

# From here the program is a stand-in that tells where and how it was started.
cat > "$prefix/bin/Midavo" <<'STUB'
#!/bin/sh
echo "cwd=$(pwd)"
echo "caller=$MIDAVO_CALLER_DIR"
for a in "$@"; do echo "arg=$a"; done
STUB
out=$(launch --enqueue "a b.mp3")
[ "$out" = "cwd=$user
caller=$work/typed here
arg=--enqueue
arg=a b.mp3" ] || fail "the program was started as: $out"

# The user's own plug-ins and links stay; a new installed plug-in is linked, one that is gone
# loses its link.
echo mine > "$user/Modules/mine.so"
ln -s /somewhere/else.so "$user/Modules/else.so"
cp "$prefix/lib/midavo/Modules/vidcore.so" "$prefix/lib/midavo/Modules/new.so"
launch >/dev/null
[ "$(readlink "$user/Modules/new.so")" = "$prefix/lib/midavo/Modules/new.so" ] || fail "new.so not linked"
rm "$prefix/lib/midavo/Modules/new.so"
launch >/dev/null
[ ! -e "$user/Modules/new.so" ] && [ ! -L "$user/Modules/new.so" ] || fail "the link to the removed new.so stayed"
[ "$(cat "$user/Modules/mine.so")" = mine ] || fail "the user's own plug-in was touched"
[ "$(readlink "$user/Modules/else.so")" = /somewhere/else.so ] || fail "the user's own link was touched"
[ -L "$user/Modules/vidcore.so" ] || fail "vidcore.so lost its link"

# A file of the user's own with an installed plug-in's name wins and is left alone.
rm "$user/Modules/vidcore.so"
echo own > "$user/Modules/vidcore.so"
launch >/dev/null
[ "$(cat "$user/Modules/vidcore.so")" = own ] || fail "the user's own vidcore.so was replaced"

# XDG_DATA_HOME moves the folder (a relative one is ignored, as the base directory rules say).
out=$(XDG_DATA_HOME=$work/data launch)
[ "$(echo "$out" | head -1)" = "cwd=$work/data/midavo" ] || fail "XDG_DATA_HOME ignored: $out"
[ -L "$work/data/midavo/Modules/vidcore.so" ] || fail "no links under XDG_DATA_HOME"
out=$(XDG_DATA_HOME=relative launch)
[ "$(echo "$out" | head -1)" = "cwd=$user" ] || fail "a relative XDG_DATA_HOME was used: $out"
echo OK
