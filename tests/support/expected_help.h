// The help texts of the command tree, written out by hand from the documented layout, for the
// unit and end-to-end suites alike.
#pragma once

namespace testing_support {

// The root command's long description alone, ending without a newline, unlike the usage and help
// texts below. Its exit-status table gives 0 for a run with nothing left to do, 1 for a question
// answered no, 2 for a wrong command line and 130 for Ctrl-C.
inline constexpr const char* kRootLong =
    "keyferry is a command-line tool that helps you manage SSL certificates.\n"
    "Generate Certificate Signing Requests (CSRs), manage domains, and deploy\n"
    "certificates to remote servers via SSH.\n"
    "\n"
    "Features:\n"
    "  - Interactive and non-interactive CSR generation\n"
    "  - SSH-based certificate deployment with backup\n"
    "  - Domain common name management\n"
    "  - Web server config validation and auto-reload\n"
    "\n"
    "Exit status:\n"
    "  0    the command did what was asked (nothing left to do counts as done)\n"
    "  1    it failed, was refused, a check failed, or a question was answered no\n"
    "  2    the command line is wrong\n"
    "  130  Ctrl-C; SIGTERM and SIGHUP end keyferry as they end any program\n"
    "\n"
    "Use \"keyferry --help\" for more information about a command.";

// The root command's usage block, apart from its description. It lists the six subcommands and the
// two flags alphabetically, with names padded to one column. It ends in a newline.
inline constexpr const char* kRootUsage =
    "Usage:\n"
    "  keyferry [command]\n"
    "\n"
    "Available Commands:\n"
    "  config      Manage configuration settings\n"
    "  deploy      Deploy SSL certificates to remote server via SSH\n"
    "  domain      Manage domain common names\n"
    "  help        Help about any command\n"
    "  new         Generate a new CSR and private key\n"
    "  status      Show certificates, keys, CSRs and deployments\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for keyferry\n"
    "  -v, --version   version for keyferry\n"
    "\n"
    "Use \"keyferry [command] --help\" for more information about a command.\n";

// The complete help of the config group: a one-line description, then usage, subcommands and
// flags. The group has no flags of its own beyond help.
inline constexpr const char* kConfigHelp =
    "View, edit, or reset the keyferry configuration.\n"
    "\n"
    "Usage:\n"
    "  keyferry config [command]\n"
    "\n"
    "Available Commands:\n"
    "  edit        Edit configuration interactively\n"
    "  reset       Reset configuration to defaults\n"
    "  show        Show current configuration\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for config\n"
    "\n"
    "Use \"keyferry config [command] --help\" for more information about a command.\n";

// The complete help of domain add, whose description is its short one-liner. The positional
// <domain> shows in the usage line and not among the flags.
inline constexpr const char* kDomainAddHelp =
    "Add a new common name\n"
    "\n"
    "Usage:\n"
    "  keyferry domain add <domain> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for add\n";

// The complete help of new. It has no command list and shows its alias, generate. Flags are sorted
// by long name, with a value type after the name and any default in parentheses at the end, such
// as P-256 for --curve and 2048 for --key-size.
inline constexpr const char* kNewHelp =
    "Generate a new Certificate Signing Request (CSR) and private key using OpenSSL.\n"
    "\n"
    "Usage:\n"
    "  keyferry new [flags]\n"
    "\n"
    "Aliases:\n"
    "  new, generate\n"
    "\n"
    "Flags:\n"
    "  -c, --cn string         Common Name (CN) for the certificate\n"
    "      --country string    Country code (C)\n"
    "      --curve string      Curve of an ec key: P-256 or P-384 (default \"P-256\")\n"
    "  -e, --email string      Email address for the certificate\n"
    "  -h, --help              help for new\n"
    "      --key-size int      RSA key size in bits (default 2048)\n"
    "      --key-type string   Key type: rsa or ec (default \"rsa\")\n"
    "      --locality string   Locality or City (L)\n"
    "      --no-interactive    Run in non-interactive mode\n"
    "  -o, --org string        Organization (O)\n"
    "      --ou string         Organizational Unit (OU)\n"
    "  -d, --output string     Output directory for CSR and key files\n"
    "      --san stringArray   Subject alternative name besides the CN, repeatable (IP:ADDRESS for an address)\n"
    "      --state string      State or Province (ST)\n";

}  // namespace testing_support
