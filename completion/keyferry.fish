# fish completion for keyferry. Host aliases, common names and domain directories are read
# from the files themselves: asking keyferry would start its first-run setup, which asks
# questions on the terminal.

function __keyferry_value_flags --argument-names cmd
    switch "$cmd"
        case new
            string split ' ' -- '-c --cn -e --email --country --state --locality -o --org --ou -d --output --key-size --key-type --curve --san'
        case deploy
            string split ' ' -- '-H --host --ssh-config -d --domain --cert-dir -s --server --ca-path --crt-path --key-path --command-timeout --tls-host --tls-port -j --jobs'
        case status
            string split ' ' -- '-j --jobs --expiring --tls-host --tls-port'
    end
end

function __keyferry_subcommands --argument-names cmd
    switch "$cmd"
        case ''
            string split ' ' -- 'new generate config domain deploy status help'
        case config
            string split ' ' -- 'show edit reset'
        case domain
            string split ' ' -- 'list add remove search'
    end
end

# PATH under the home directory as keyferry finds it, from $HOME alone; without one the path is
# relative, as keyferry's is.
function __keyferry_home_path --argument-names path
    if test -n "$HOME"
        echo $HOME/$path
    else
        echo $path
    end
end

# Walks the words before the cursor as keyferry's parser will: command words first, then each
# command's own flags, where a value flag takes the next word unless its value is attached;
# "--" ends the flags, and "help" resolves the words after it from the top again. Prints the
# command ("", "new", "config show", "help domain", ...), then the number of words left over
# after it, then the file of the last --ssh-config.
function __keyferry_state
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l cmd ''
    set -l positional 0
    set -l dashdash 0
    set -l pending ''
    set -l ssh_config (__keyferry_home_path .ssh/config)
    for t in $tokens
        if test -n "$pending"
            if test "$pending" = --ssh-config
                # The shell expands a leading ~ (the quotes are gone from the token by now).
                set ssh_config (string replace -r -- '^~(?=/|$)' "$HOME" $t)
            end
            set pending ''
            continue
        end
        if test $dashdash = 0; and string match -qr -- '^-.' $t
            set -l value_flags (__keyferry_value_flags $cmd)
            if test "$t" = --
                set dashdash 1
            else if string match -q -- '--ssh-config=*' $t; and test "$cmd" = deploy
                # No ~ is expanded after "=", by the shell or by keyferry.
                set ssh_config (string replace -- '--ssh-config=' '' $t)
            else if string match -q -- '--*=*' $t
            else if string match -q -- '--*' $t
                contains -- $t $value_flags; and set pending $t
            else
                # One-letter flags share a dash; a value flag takes the rest of the word, or
                # the next word when it comes last.
                set -l letters (string split '' -- (string sub -s 2 -- $t))
                for i in (seq (count $letters))
                    if contains -- -$letters[$i] $value_flags
                        test $i = (count $letters); and set pending -$letters[$i]
                        break
                    end
                end
            end
            continue
        end
        set -l base $cmd
        string match -q 'help*' -- $cmd; and set base (string replace -r '^help ?' '' -- $cmd)
        if test $positional = 0 -a $dashdash = 0; and contains -- $t (__keyferry_subcommands $base)
            test $t = generate; and set t new
            set cmd (string trim -- "$cmd $t")
        else
            set positional (math $positional + 1)
        end
    end
    printf '%s\n' "$cmd" $positional "$ssh_config"
end

# True when the line is at command CMD with no word left over, so a subcommand or argument
# may follow.
function __keyferry_at --argument-names cmd
    set -l state (__keyferry_state)
    test "$state[1]" = "$cmd" -a "$state[2]" = 0
end

# True when the line is at command CMD, whose flags apply.
function __keyferry_in --argument-names cmd
    set -l state (__keyferry_state)
    test "$state[1]" = "$cmd"
end

# The common names of cn.txt, each trimmed, empty lines left out.
function __keyferry_common_names
    set -l file (__keyferry_home_path .config/openssl/cn.txt)
    test -f $file -a -r $file; or return
    string trim -- <$file | string match -v ''
end

# Directories under ~/.config/openssl (not links to one) that hold a complete file set,
# either ca.pem, cert.pem and key.pem or <name>.ca, <name>.crt and <name>.key.
function __keyferry_domain_dirs
    set -l base (__keyferry_home_path .config/openssl)
    for dir in $base/{.,}*
        test -d $dir; and not test -L $dir; or continue
        set -l name (basename -- $dir)
        contains -- $name . ..; and continue
        if test -e $dir/ca.pem -a -e $dir/cert.pem -a -e $dir/key.pem
            or test -e $dir/$name.ca -a -e $dir/$name.crt -a -e $dir/$name.key
            echo $name
        end
    end
end

# Directories under ~/.config/openssl (not links to one) that status shows: those with a
# certificate, key or CSR, cert.pem, key.pem, <name>.csr, <name>.crt or <name>.key.
function __keyferry_status_dirs
    set -l base (__keyferry_home_path .config/openssl)
    for dir in $base/{.,}*
        test -d $dir; and not test -L $dir; or continue
        set -l name (basename -- $dir)
        contains -- $name . ..; and continue
        if test -e $dir/cert.pem -o -e $dir/key.pem -o -e $dir/$name.csr -o -e $dir/$name.crt -o -e $dir/$name.key
            echo $name
        end
    end
end

# The Host aliases of the SSH configuration as keyferry keys them: the whole rest of the
# Host line, so "Host web1 web2" is the one alias "web1 web2" (inserted escaped as one word).
# Aliases with the pattern characters * and ? are left out: they are defaults for other
# hosts, not hosts to deploy to.
function __keyferry_ssh_hosts
    set -l file (__keyferry_state)[3]
    test -f "$file" -a -r "$file"; or return
    string replace -ra -- '\s+' ' ' <$file | string trim |
        string replace -rf -- '^(?i:host) (.+)$' '$1' | string match -rv -- '[*?]' | sort -u
end

# Directories for a flag's value; the value may follow the flag in the same word.
function __keyferry_directories
    __fish_complete_directories (string replace -r -- '^(--[^=]*=|-[^-])' '' (commandline -ct))
end

# Prints the values that a command prints. keyferry also takes a one-letter flag's value after
# "=" (-s=nginx), which fish leaves in front of the value, so the values then carry it too.
function __keyferry_values
    if string match -qr -- '^-[^-]=' (commandline -ct)
        $argv | string replace -r -- '^' '='
    else
        $argv
    end
end

complete -c keyferry -f

complete -c keyferry -n '__keyferry_at ""' -a 'new generate' -d 'Generate a new CSR and private key'
complete -c keyferry -n '__keyferry_at ""' -a config -d 'Manage configuration settings'
complete -c keyferry -n '__keyferry_at ""' -a domain -d 'Manage domain common names'
complete -c keyferry -n '__keyferry_at ""' -a deploy -d 'Deploy SSL certificates to remote server via SSH'
complete -c keyferry -n '__keyferry_at ""' -a status -d 'Show certificates, keys, CSRs and deployments'
complete -c keyferry -n '__keyferry_at ""' -a help -d 'Help about any command'
complete -c keyferry -n '__keyferry_in ""' -s h -l help -d 'help for keyferry'
complete -c keyferry -n '__keyferry_in ""' -s v -l version -d 'version for keyferry'

complete -c keyferry -n '__keyferry_at help' -a 'new generate' -d 'Generate a new CSR and private key'
complete -c keyferry -n '__keyferry_at help' -a config -d 'Manage configuration settings'
complete -c keyferry -n '__keyferry_at help' -a domain -d 'Manage domain common names'
complete -c keyferry -n '__keyferry_at help' -a deploy -d 'Deploy SSL certificates to remote server via SSH'
complete -c keyferry -n '__keyferry_at help' -a status -d 'Show certificates, keys, CSRs and deployments'
complete -c keyferry -n '__keyferry_at help' -a help -d 'Help about any command'

for cmd in config 'help config'
    complete -c keyferry -n "__keyferry_at '$cmd'" -a show -d 'Show current configuration'
    complete -c keyferry -n "__keyferry_at '$cmd'" -a edit -d 'Edit configuration interactively'
    complete -c keyferry -n "__keyferry_at '$cmd'" -a reset -d 'Reset configuration to defaults'
end
for cmd in domain 'help domain'
    complete -c keyferry -n "__keyferry_at '$cmd'" -a list -d 'List all saved common names'
    complete -c keyferry -n "__keyferry_at '$cmd'" -a add -d 'Add a new common name'
    complete -c keyferry -n "__keyferry_at '$cmd'" -a remove -d 'Remove a common name'
    complete -c keyferry -n "__keyferry_at '$cmd'" -a search -d 'Search for common names'
end
complete -c keyferry -n '__keyferry_at "domain remove"' -a '(__keyferry_common_names)' -d 'Common name'

for cmd in new deploy status help config domain 'config show' 'config edit' 'config reset' \
        'domain list' 'domain add' 'domain remove' 'domain search'
    complete -c keyferry -n "__keyferry_in '$cmd'" -s h -l help -d "help for "(string split ' ' -- $cmd)[-1]
end

set -l new '__keyferry_in new'
complete -c keyferry -n $new -s c -l cn -x -a '(__keyferry_values __keyferry_common_names)' -d 'Common Name (CN) for the certificate'
complete -c keyferry -n $new -s e -l email -x -d 'Email address for the certificate'
complete -c keyferry -n $new -l country -x -d 'Country code (C)'
complete -c keyferry -n $new -l state -x -d 'State or Province (ST)'
complete -c keyferry -n $new -l locality -x -d 'Locality or City (L)'
complete -c keyferry -n $new -s o -l org -x -d 'Organization (O)'
complete -c keyferry -n $new -l ou -x -d 'Organizational Unit (OU)'
complete -c keyferry -n $new -s d -l output -x -a '(__keyferry_directories)' -d 'Output directory for CSR and key files'
complete -c keyferry -n $new -l key-size -x -d 'RSA key size in bits'
complete -c keyferry -n $new -l key-type -x -a '(__keyferry_values string split " " -- "rsa ec")' -d 'Key type: rsa or ec'
complete -c keyferry -n $new -l curve -x -a '(__keyferry_values string split " " -- "P-256 P-384")' -d 'Curve of an ec key: P-256 or P-384'
complete -c keyferry -n $new -l san -x -d 'Subject alternative name besides the CN, repeatable (IP:ADDRESS for an address)'
complete -c keyferry -n $new -l no-interactive -d 'Run in non-interactive mode'

set -l deploy '__keyferry_in deploy'
complete -c keyferry -n $deploy -s H -l host -x -a '(__keyferry_values __keyferry_ssh_hosts)' -d 'SSH host name from SSH config (interactive if not provided; repeat for more hosts)'
complete -c keyferry -n $deploy -l ssh-config -r -F -d 'Path to SSH config file'
complete -c keyferry -n $deploy -s d -l domain -x -a '(__keyferry_values __keyferry_domain_dirs)' -d 'Domain name for the certificate (interactive if not provided)'
complete -c keyferry -n $deploy -l cert-dir -x -a '(__keyferry_directories)' -d 'Local directory containing certificate files (default: ~/.config/openssl/<domain>/)'
complete -c keyferry -n $deploy -s s -l server -x -a '(__keyferry_values string split " " -- "httpd apache nginx apache2")' -d 'Web server type (httpd, nginx, apache2)'
complete -c keyferry -n $deploy -l ca-path -x -d 'Custom remote CA file path'
complete -c keyferry -n $deploy -l crt-path -x -d 'Custom remote certificate file path'
complete -c keyferry -n $deploy -l key-path -x -d 'Custom remote key file path'
complete -c keyferry -n $deploy -l skip-validate -d 'Skip configuration validation'
complete -c keyferry -n $deploy -l skip-reload -d 'Skip service reload'
complete -c keyferry -n $deploy -l command-timeout -x -d 'Time limit in seconds for the configuration test and the reload'
complete -c keyferry -n $deploy -l tls-host -x -d 'Host to check the served certificate on'
complete -c keyferry -n $deploy -l tls-port -x -d 'Port to check the served certificate on'
complete -c keyferry -n $deploy -l skip-tls-check -d 'Skip checking the certificate the server serves'
complete -c keyferry -n $deploy -l recorded -d "Deploy to every host the domain's deployments are recorded for, with their recorded settings"
complete -c keyferry -n $deploy -s j -l jobs -x -d 'Number of hosts to deploy to at once'
complete -c keyferry -n $deploy -l dry-run -d 'Show what would change on each host, changing nothing'
complete -c keyferry -n $deploy -l fullchain -d 'Upload the certificate followed by the intermediates of the CA file (nginx sends no other chain)'

set -l status_cmd '__keyferry_in status'
complete -c keyferry -n $status_cmd -a '(__keyferry_status_dirs)' -d 'Domain directory'
complete -c keyferry -n $status_cmd -l check -d 'Ask each recorded host which certificate it serves now'
complete -c keyferry -n $status_cmd -s j -l jobs -x -d 'Hosts checked at once, 1 to 64'
complete -c keyferry -n $status_cmd -l json -d 'Print one JSON document'
complete -c keyferry -n $status_cmd -l expiring -x -d 'Exit with status 1 when a certificate expires within this many days, -1 for never'
complete -c keyferry -n $status_cmd -l tls-host -x -d 'Host to check the served certificates on (default: the recorded one)'
complete -c keyferry -n $status_cmd -l tls-port -x -d 'Port to check the served certificates on (default: the recorded one)'
