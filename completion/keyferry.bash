# bash completion for keyferry                              -*- shell-script -*-
#
# Host aliases, common names and domain directories are read from the files themselves:
# asking keyferry would start its first-run setup, which asks questions on the terminal.

# Flags that take a value, per command; every other flag is a switch.
_keyferry_value_flags() {
    case $1 in
    new) REPLY='-c --cn -e --email --country --state --locality -o --org --ou -d --output --key-size --key-type --curve --san' ;;
    deploy) REPLY='-H --host --ssh-config -d --domain --cert-dir -s --server --ca-path --crt-path --key-path --command-timeout --tls-host --tls-port -j --jobs' ;;
    status) REPLY='-j --jobs --expiring --tls-host --tls-port' ;;
    *) REPLY='' ;;
    esac
}

_keyferry_flags() {
    _keyferry_value_flags "$1"
    case $1 in
    '') REPLY='-v --version' ;;
    new) REPLY+=' --no-interactive' ;;
    deploy) REPLY+=' --skip-validate --skip-reload --skip-tls-check --recorded --dry-run --fullchain' ;;
    status) REPLY+=' --check --json' ;;
    esac
    REPLY+=' -h --help'
}

_keyferry_subcommands() {
    case $1 in
    '') REPLY='new generate config domain deploy status help' ;;
    config) REPLY='show edit reset' ;;
    domain) REPLY='list add remove search' ;;
    *) REPLY='' ;;
    esac
}

# The word as the shell will pass it, without its quotes and backslashes; nothing is expanded.
_keyferry_dequote() {
    local in=$1 out='' quote='' c i
    for ((i = 0; i < ${#in}; i++)); do
        c=${in:i:1}
        if [[ $quote == "'" ]]; then
            if [[ $c == "'" ]]; then quote=''; else out+=$c; fi
        elif [[ $quote == '"' ]]; then
            if [[ $c == '"' ]]; then
                quote=''
            elif [[ $c == '\' && ${in:i+1:1} == [\"\\\$\`] ]]; then
                out+=${in:i+1:1}
                ((++i))
            else
                out+=$c
            fi
        elif [[ $c == "'" || $c == '"' ]]; then
            quote=$c
        elif [[ $c == '\' ]]; then
            ((++i))
            out+=${in:i:1}
        else
            out+=$c
        fi
    done
    REPLY=$out
}

# A path word as keyferry will receive it: dequoted, with an unquoted leading ~ expanded.
_keyferry_path_word() {
    _keyferry_dequote "$1"
    if [[ $1 == '~' || $1 == '~/'* ]]; then
        REPLY=$HOME${REPLY#\~}
    fi
}

# Offers those VALUES that extend WORD (the word under the cursor as typed), quoted so that the
# shell passes each back as one word; inside an opened quote the shell only needs the rest.
_keyferry_reply() {
    local raw=$1 value
    shift
    _keyferry_dequote "$raw"
    local typed=$REPLY
    COMPREPLY=()
    for value in "$@"; do
        [[ $value == "$typed"* ]] || continue
        if [[ $raw == "'"* ]]; then
            COMPREPLY+=("${value//\'/\'\\\'\'}")
        elif [[ $raw == '"'* ]]; then
            value=${value//\\/\\\\}
            value=${value//\"/\\\"}
            value=${value//\$/\\\$}
            COMPREPLY+=("${value//\`/\\\`}")
        else
            COMPREPLY+=("$(printf '%q' "$value")")
        fi
    done
}

_keyferry_trim() {
    local s=$1
    s=${s#"${s%%[![:space:]]*}"}
    REPLY=${s%"${s##*[![:space:]]}"}
}

# The common names of cn.txt, each trimmed, empty lines left out.
_keyferry_common_names() {
    local file=${HOME:+$HOME/}.config/openssl/cn.txt line
    names=()
    [[ -f $file && -r $file ]] || return 0
    while IFS= read -r line || [[ -n $line ]]; do
        _keyferry_trim "$line"
        [[ -n $REPLY ]] && names+=("$REPLY")
    done <"$file"
}

# Directories under ~/.config/openssl (not links to one) that keyferry offers: for `deploy`
# those that hold a complete file set, ca.pem, cert.pem and key.pem or <name>.ca, <name>.crt and
# <name>.key; for `status` those with a certificate, key or CSR, cert.pem, key.pem, <name>.csr,
# <name>.crt or <name>.key.
_keyferry_dirs() {
    local wanted=$1 base=${HOME:+$HOME/}.config/openssl dir name
    names=()
    local restore_dotglob=1 restore_nullglob=1
    shopt -q dotglob || restore_dotglob=0
    shopt -q nullglob || restore_nullglob=0
    shopt -s dotglob nullglob
    for dir in "$base"/*; do
        [[ -d $dir && ! -L $dir ]] || continue
        name=${dir##*/}
        if [[ $wanted == deploy ]]; then
            [[ -e $dir/ca.pem && -e $dir/cert.pem && -e $dir/key.pem ]] ||
                [[ -e $dir/$name.ca && -e $dir/$name.crt && -e $dir/$name.key ]] || continue
        else
            [[ -e $dir/cert.pem || -e $dir/key.pem || -e $dir/$name.csr || -e $dir/$name.crt ||
                -e $dir/$name.key ]] || continue
        fi
        names+=("$name")
    done
    ((restore_dotglob)) || shopt -u dotglob
    ((restore_nullglob)) || shopt -u nullglob
}

# The Host aliases of an SSH configuration as keyferry keys them: the whole rest of the
# Host line, so "Host web1 web2" is the one alias "web1 web2". Aliases with the pattern
# characters * and ? are left out: they are defaults for other hosts, not hosts to deploy to.
_keyferry_ssh_hosts() {
    local file=$1 line IFS=' '
    local -a fields
    local -A seen=()
    names=()
    [[ -f $file && -r $file ]] || return 0
    while IFS= read -r line || [[ -n $line ]]; do
        line=${line//[[:space:]]/ }
        read -r -a fields <<<"$line"
        ((${#fields[@]} >= 2)) || continue
        [[ ${fields[0]} != '#'* && ${fields[0],,} == host ]] || continue
        line="${fields[*]:1}"
        [[ $line == *[*?]* || -n ${seen[$line]:-} ]] && continue
        seen[$line]=1
        names+=("$line")
    done <"$file"
}

_keyferry() {
    local cur prev words cword split
    _init_completion -s -n =: || return

    # Walk the words before the cursor as keyferry's parser will: command words first, then
    # each command's own flags, where a value flag takes the next word unless its value is
    # attached; "--" ends the flags. "help" resolves the words after it from the top again.
    local cmd='' topic='' positional=0 dashdash=0 pending='' ssh_config=${HOME:+$HOME/}.ssh/config
    local i w letters rest
    for ((i = 1; i < cword; i++)); do
        w=${words[i]}
        if [[ -n $pending ]]; then
            if [[ $pending == --ssh-config ]]; then
                _keyferry_path_word "$w"
                ssh_config=$REPLY
            fi
            pending=''
            continue
        fi
        if ((!dashdash)) && [[ $w == -?* ]]; then
            _keyferry_value_flags "$cmd"
            if [[ $w == -- ]]; then
                dashdash=1
            elif [[ $w == --*=* ]]; then
                if [[ $cmd == deploy && $w == --ssh-config=* ]]; then
                    # The shell expands no ~ after "=" here, and keyferry expands none either.
                    _keyferry_dequote "${w#*=}"
                    ssh_config=$REPLY
                fi
            elif [[ $w == --* ]]; then
                [[ " $REPLY " == *" $w "* ]] && pending=$w
            else
                # One-letter flags share a dash; a value flag takes the rest of the word, or the
                # next word when it comes last.
                letters=${w#-}
                while [[ -n $letters ]]; do
                    rest=${letters#?}
                    if [[ " $REPLY " == *" -${letters%"$rest"} "* ]]; then
                        [[ -z $rest ]] && pending=-${letters%"$rest"}
                        break
                    fi
                    letters=$rest
                done
            fi
            continue
        fi
        if ((positional == 0 && !dashdash)) && [[ $cmd == help ]]; then
            _keyferry_subcommands "$topic"
            if [[ " $REPLY " == *" $w "* ]]; then
                topic=${topic:+$topic }$w
                continue
            fi
        elif ((positional == 0 && !dashdash)); then
            _keyferry_subcommands "$cmd"
            if [[ " $REPLY " == *" $w "* ]]; then
                cmd=${cmd:+$cmd }$w
                [[ $cmd == generate ]] && cmd=new
                continue
            fi
        fi
        ((++positional))
    done

    local -a names=()
    local value_of='' attached=''
    if [[ -n $pending ]]; then
        value_of=$pending
    elif [[ $split == true ]]; then
        value_of=$prev
    elif ((!dashdash)) && [[ $cur == -[!-]?* ]]; then
        # A one-letter value flag with its value attached: -snginx, or -s=nginx, where the
        # shell replaces only the part after "=".
        _keyferry_value_flags "$cmd"
        if [[ " $REPLY " == *" ${cur:0:2} "* ]]; then
            value_of=${cur:0:2}
            if [[ $cur == ??=* ]]; then
                cur=${cur:3}
            else
                attached=$value_of
                cur=${cur:2}
            fi
        fi
    fi

    if [[ -n $value_of ]]; then
        case $cmd:$value_of in
        new:-c | new:--cn) _keyferry_common_names ;;
        deploy:-H | deploy:--host) _keyferry_ssh_hosts "$ssh_config" ;;
        deploy:-d | deploy:--domain) _keyferry_dirs deploy ;;
        deploy:-s | deploy:--server) names=(httpd apache nginx apache2) ;;
        new:--key-type) names=(rsa ec) ;;
        new:--curve) names=(P-256 P-384) ;;
        deploy:--ssh-config)
            _filedir
            return
            ;;
        new:-d | new:--output | deploy:--cert-dir)
            _filedir -d
            return
            ;;
        *) return ;;
        esac
        _keyferry_reply "$cur" "${names[@]}"
        [[ -n $attached ]] && COMPREPLY=("${COMPREPLY[@]/#/$attached}")
        __ltrim_colon_completions "$attached$cur"
        return
    fi

    if ((!dashdash)) && [[ $cur == -* ]]; then
        _keyferry_flags "$cmd"
        COMPREPLY=($(compgen -W "$REPLY" -- "$cur"))
        return
    fi
    ((positional == 0 && !dashdash)) || [[ $cmd == 'domain remove' || $cmd == status ]] || return

    case $cmd in
    help)
        _keyferry_subcommands "$topic"
        COMPREPLY=($(compgen -W "$REPLY" -- "$cur"))
        ;;
    '' | config | domain)
        _keyferry_subcommands "$cmd"
        COMPREPLY=($(compgen -W "$REPLY" -- "$cur"))
        ;;
    'domain remove')
        # It takes exactly one name, and "--" may come before it.
        ((positional == 0)) || return
        _keyferry_common_names
        _keyferry_reply "$cur" "${names[@]}"
        __ltrim_colon_completions "$cur"
        ;;
    status)
        # Any number of domain directories.
        _keyferry_dirs status
        _keyferry_reply "$cur" "${names[@]}"
        __ltrim_colon_completions "$cur"
        ;;
    new | deploy)
        # Neither takes arguments, so an empty word gets the long flags.
        _keyferry_flags "$cmd"
        COMPREPLY=($(compgen -W "$REPLY" -X '!--*' -- "$cur"))
        ;;
    esac
} &&
    complete -F _keyferry keyferry

# ex: filetype=sh
