#!/usr/bin/env bash
# mdcheck tells the author of a module library that its modules run only when the host's active
# module set holds them; a library without modules gets no such note.
#   mdcheck_note_test.sh MDCHECK MODULE_LIBRARY PAGE_ONLY_LIBRARY
set -uo pipefail
mdcheck=$1 modules=$2 pages=$3
fail() { echo "FAILED: $*" >&2; exit 1; }
text=$("$mdcheck" "$modules")
echo "$text"
grep -q '^note: the 1 module(s) of this library run only when the host.s active module set holds them' <<<"$text" ||
  fail "no module set note for $modules"
[[ $(tail -n 1 <<<"$text") =~ ^[0-9]+\ passed,\ [0-9]+\ failed$ ]] || fail "the summary is not the last line"
"$mdcheck" --json "$modules" | grep -q '"notes": \["the 1 module(s) of this library' || fail "no note in --json"
# (The page library may fail checks of its own: only the notes matter here.)
text=$("$mdcheck" "$pages")
if grep -q '^note:' <<<"$text"; then fail "a note for $pages, which has no module"; fi
json=$("$mdcheck" --json "$pages")
grep -qF '"notes": []' <<<"$json" || fail "--json notes for $pages are not empty"
echo OK
