#!/usr/bin/env bash
# The manual pages. Built: man renders each without a warning, lexgrog finds its NAME, and
# each has the sections a reader looks for. Installed: man finds each by name, and every
# export of the module definition file by its own name in section 3. Their date comes from
# the source, never the clock: SOURCE_DATE_EPOCH, else the page's last commit, else the
# fixed date, and two renderings are the same bytes.
#   check_man_pages.sh MAN_BUILD_DIR PAGE_SOURCE_DIR BUILD_DIR SCRATCH DEF_FILE SCDOC
set -euo pipefail
dir="$1" sources="$2" build="$3" scratch="$4" def_file="$5" scdoc="$6"
failed=0
fail() {
    echo "$*"
    failed=1
}

declare -A sections=(
    [kirvo.1]="EXAMPLES|EXIT STATUS|ENVIRONMENT|FILES|SEE ALSO"
    [torbixd.8]="EXAMPLES|EXIT STATUS|ENVIRONMENT|FILES|SEE ALSO"
    [libkirvo.3]="EXAMPLES|ENVIRONMENT|FILES|SEE ALSO")
for page in kirvo.1 torbixd.8 libkirvo.3; do
    warnings="$(MANWIDTH=80 man --warnings -E UTF-8 -l "$dir/$page" 2>&1 >/dev/null)"
    [[ -z "$warnings" ]] || fail "$page: man warns:"$'\n'"$warnings"
    lexgrog "$dir/$page" >/dev/null || fail "$page: lexgrog finds no NAME section"
    IFS='|' read -ra wanted <<<"${sections[$page]}"
    for section in "${wanted[@]}"; do
        grep -qx "\.SH $section" "$dir/$page" || fail "$page: no $section section"
    done
done

# kirvo(1) sends its reader only to pages that are installed, never to the source tree.
if MANWIDTH=80 man -l "$dir/kirvo.1" 2>/dev/null | col -b | grep -n '[a-z]\.md\b'; then
    fail "kirvo.1 refers to a file of the source tree"
fi

rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null 2>&1
export MANPATH="$prefix/share/man"
for page in kirvo torbixd libkirvo; do
    man -w "$page" >/dev/null || fail "man -w $page finds nothing installed"
done
names="$(awk '/^EXPORTS/ { on = 1; next } on && NF == 1 { print $1 }' "$def_file")"
[[ -n "$names" ]] || fail "no exports read from $def_file"
for name in $names; do
    text="$(MANWIDTH=300 man 3 "$name" 2>/dev/null | col -b)" || true
    [[ "$text" == *"libkirvo, AddEncryptionKey"*"$name"* ]] ||
        fail "man 3 $name does not open libkirvo(3)"
done

# The date in the .TH line of a rendering of kirvo.1.scd (the page's source, or a copy).
rendered_date() {
    local input="$1" output="$scratch/rendered"
    shift
    env "$@" cmake -DSCDOC="$scdoc" -DINPUT="$input" -DOUTPUT="$output" \
        -DFALLBACK_EPOCH=0 -P "$sources/build_page.cmake"
    awk '$1 == ".TH" { print $4 }' "$output" | tr -d '"'
}
source_page="$sources/kirvo.1.scd"
[[ "$(rendered_date "$source_page" SOURCE_DATE_EPOCH=31536000)" == 1971-01-01 ]] ||
    fail "SOURCE_DATE_EPOCH is not the date of the page"
cp "$source_page" "$scratch/without-history.scd"
[[ "$(rendered_date "$scratch/without-history.scd" -u SOURCE_DATE_EPOCH)" == 1970-01-01 ]] ||
    fail "a page without history does not get the fixed date"
last="$(TZ=UTC0 git -C "$sources" log -1 --date=format-local:%F --format=%cd -- \
    "$source_page" 2>/dev/null || true)"
if [[ -n "$last" ]]; then
    [[ "$(rendered_date "$source_page" -u SOURCE_DATE_EPOCH)" == "$last" ]] ||
        fail "the page's date is not its last commit's, $last"
fi
cp "$scratch/rendered" "$scratch/first"
rendered_date "$source_page" -u SOURCE_DATE_EPOCH >/dev/null
cmp -s "$scratch/first" "$scratch/rendered" || fail "two renderings of kirvo.1 differ"
exit "$failed"
