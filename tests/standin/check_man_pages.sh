#!/usr/bin/env bash
# The built manual pages: man renders each without a warning, and lexgrog finds its NAME.
set -euo pipefail
dir="$1"
failed=0
for page in kirvo.1 torbixd.8 libkirvo.3; do
    warnings="$(MANWIDTH=80 man --warnings -E UTF-8 -l "$dir/$page" 2>&1 >/dev/null)"
    if [[ -n "$warnings" ]]; then
        echo "$page: man warns:"; echo "$warnings"; failed=1
    fi
    if ! lexgrog "$dir/$page" >/dev/null; then
        echo "$page: lexgrog finds no NAME section"; failed=1
    fi
done
exit "$failed"
