# bash completion for tavrolin: the command words and their fixed arguments.
# Installed as /usr/share/bash-completion/completions/tavrolin.

_tavrolin() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local words="status stat about version alerts alert alerts-webhook login logout log logs logui
        install uninstall config settings agent tunnel tunnels sync autostart wg wgw wgf wg1 relay
        relays run loglevel configserver reset check scan metrics admin-password help"
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
        return
    fi
    local cmd=${COMP_WORDS[1],,} sub=${COMP_WORDS[2],,} opts=
    if ((COMP_CWORD == 2)); then
        case $cmd in
        agent | tunnel | tunnels) opts="status start stop" ;;
        autostart) opts="yes no" ;;
        loglevel) opts="panic fatal error warn info debug trace" ;;
        relay | relays) opts="status set add list enable disable cleanup install uninstall" ;;
        alerts-webhook) opts="enable disable url apikey type help" ;;
        status | stat | wg | wgw) opts="--json" ;;
        esac
    elif ((COMP_CWORD == 3)); then
        case $cmd/$sub in
        relay/set | relay/add | relays/set | relays/add) opts="none" ;;
        alerts-webhook/type | alerts-webhook/types) opts="Client EdgeNode" ;;
        esac
    fi
    [[ -n $opts ]] && mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
    return 0
}
complete -F _tavrolin tavrolin
