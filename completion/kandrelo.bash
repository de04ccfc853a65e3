# bash completion for kandrelo

_kandrelo() {
    local cur prev
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
    case "$prev" in
        -u|--url|--u)
            # A base URL: nothing sensible to offer.
            COMPREPLY=()
            return 0
            ;;
    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W '-d -k -h -V -u --delete --keep --help --version --url' -- "$cur"))
    fi
    return 0
}
complete -F _kandrelo kandrelo
