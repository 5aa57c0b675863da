#!/usr/bin/env bash
# kirvo's bash completion offers its commands, each command's options and the general
# ones. Skipped (exit 77) without the bash-completion package.
set -uo pipefail
completion="$1"
if [[ ! -r /usr/share/bash-completion/bash_completion ]]; then
    echo "skipped: bash-completion is not installed"
    exit 77
fi
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1090
source "$completion"

failed=0
offers() { # the words typed, then what the last must offer
    local typed="$1"; shift
    read -r -a COMP_WORDS <<<"$typed"
    [[ "$typed" == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$typed" COMP_POINT=${#typed}
    COMPREPLY=()
    _kirvo kirvo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    for word in "$@"; do
        if [[ " ${COMPREPLY[*]} " != *" $word "* ]]; then
            echo "'$typed': no $word among: ${COMPREPLY[*]}"; failed=1
        fi
    done
}
offers "kirvo " add-key del-key delete-all-keys cover uncover status demo bind unlock bindings unbind help
offers "kirvo st" status
offers "kirvo --" --json --trace --quiet --help --version --library=
offers "kirvo add-key --" --key-file= --replace --json
offers "kirvo cover /tmp --t" --tags-file= --trace
offers "kirvo help s" status
offers "kirvo bind --t" --tang= --tpm2 --threshold= --trust
exit "$failed"
