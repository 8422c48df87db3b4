# bash completion for pcximport. Needs nothing of the bash-completion package.

_pcximport_files() {
    # $1: a glob the names must match, or empty for any file; folders always.
    local IFS=$'\n' cur=$2
    compopt -o filenames 2>/dev/null
    if [[ -n $1 ]]; then
        COMPREPLY+=($(compgen -f -X "!$1" -- "$cur") $(compgen -d -- "$cur"))
    else
        COMPREPLY+=($(compgen -f -- "$cur"))
    fi
}

_pcximport() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    # bash splits --option=value at the "=".
    if [[ $cur == = ]]; then
        cur=""
    elif [[ $prev == = ]] && ((COMP_CWORD > 2)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "import show info render convert repair help --help -h --version" -- "$cur"))
        return
    fi

    local command=${COMP_WORDS[1]} options operands
    case $command in
    import)  options="-o --output --append --keep-going --quiet -v --verbose --raster-limit --wait --help"; operands='*.[pP][cC][xX]' ;;
    show)    options="--help"; operands="" ;;
    info)    options="--json --help"; operands='*.[pP][cC][xX]' ;;
    render)  options="-o --output --picture --fast -O --effort --quiet -v --verbose --help"; operands="" ;;
    repair)  options="--backup --wait --help"; operands="" ;;
    convert) options="-o --output -d --output-dir -j --jobs -r --recursive --keep-going --no-clobber
                      --files-from -0 --null --report --quiet -v --verbose --raster-limit --fast -O --effort --help"; operands='*.[pP][cC][xX]' ;;
    *) return ;;
    esac

    case $prev in
    -o | --output)
        [[ $command == import ]] && _pcximport_files "" "$cur" || _pcximport_files '*.[pP][nN][gG]' "$cur"
        return ;;
    -d | --output-dir)
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(compgen -d -- "$cur"))
        return ;;
    --files-from | --report | --backup)
        _pcximport_files "" "$cur"
        return ;;
    --raster-limit | --picture | -j | --jobs | --wait | -O | --effort)
        return ;;
    esac

    # After "--" every word is an operand.
    local i
    for ((i = 2; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            _pcximport_files "$operands" "$cur"
            return
        fi
    done
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --" -- "$cur"))
        return
    fi
    _pcximport_files "$operands" "$cur"
}

complete -F _pcximport pcximport
