#!/bin/sh
# Runs a Windows program under Wine, quietly and without the .NET and HTML installers.
# WINEPREFIX picks the prefix; scripts/test-windows.sh makes a fresh one.
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if command -v wine64 >/dev/null 2>&1; then
    exec wine64 "$@"
fi
exec wine "$@"
