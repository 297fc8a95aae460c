# bash completion for vdsmb3c: commands, the options of the tool and of each
# command, the values of --dialects, and local paths where the tool reads or
# writes a local file (--fake, --password-file, -A, the DEST of get).
# Installed as share/bash-completion/completions/vdsmb3c; needs only bash.

_vdsmb3c()
{
    local cur prev cmd i w npos=0
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev=""
    ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"
    COMPREPLY=()

    local commands="discover shares ls stat cat get info validate selftest help"
    local global="--fake --password-file --dialects --insecure-guest --trace --timeout -U --user
                  -W --workgroup -A --authentication-file -N --no-pass -p --port -h --help --version"
    local takes_value=" --fake --password-file --dialects --timeout -U --user -W --workgroup -A
                        --authentication-file -p --port --offset "

    # The command word, and the number of addresses and paths before cur.
    cmd=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        w="${COMP_WORDS[i]}"
        if [[ "$takes_value" == *" $w "* ]]; then
            i=$((i + 1))
            continue
        fi
        [[ "$w" == -* ]] && continue
        if [[ -z "$cmd" ]]; then
            cmd="$w"
        else
            npos=$((npos + 1))
        fi
    done

    case "$prev" in
    --fake | --password-file | -A | --authentication-file)
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null || true
        return 0
        ;;
    --dialects)
        COMPREPLY=($(compgen -W "2 30 300 302 311 default" -- "$cur"))
        return 0
        ;;
    --timeout | --offset | -p | --port | -U | --user | -W | --workgroup)
        return 0
        ;;
    esac

    local opts=""
    case "$cmd" in
    ls) opts="-l -a --all -R --recursive --json --server-order" ;;
    get) opts="--offset -c --continue --force -R --recursive -q --quiet -a --all -u --update" ;;
    discover | shares | stat | info | validate) opts="--json" ;;
    esac

    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$global $opts" -- "$cur"))
        return 0
    fi
    if [[ -z "$cmd" ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return 0
    fi
    if [[ "$cmd" == help ]]; then
        ((npos == 0)) && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return 0
    fi
    if [[ "$cmd" == get && $npos -ge 1 ]]; then
        # DEST: a local file or folder.
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null || true
        return 0
    fi
    if ((npos == 0)) && [[ "$cmd" != selftest && "$cmd" != discover && -z "$cur" ]]; then
        COMPREPLY=("smb://")
        compopt -o nospace 2>/dev/null || true
    fi
    return 0
}
complete -F _vdsmb3c vdsmb3c
