// The `new` command's record and flags; its handler runs in the helper program.
#include "cmd/cmd.h"

namespace cmd {

// Filled through the field pointers handed to the flag registrations below, so it has to outlive
// the returned command; the handler supplied by the caller reads the parsed values from here.
GenerateFlags generate_flags;

std::unique_ptr<cli::Command> newGenerateCommand(const HelperCommands& helper) {
  // The handler is not defined here but taken from the caller's HelperCommands; "generate" reaches
  // the same command as "new".
  auto c = std::make_unique<cli::Command>(cli::CommandInfo{
      .use = "new",
      .aliases = {"generate"},
      .short_desc = "Generate a new CSR and private key",
      .long_desc = "Generate a new Certificate Signing Request (CSR) and private key using OpenSSL.",
      .handler = helper.generate,
  });
  auto& f = generate_flags;
  c->StringFlag(&f.cn, "cn", 'c', "", "Common Name (CN) for the certificate");
  c->StringFlag(&f.email, "email", 'e', "", "Email address for the certificate");
  c->StringFlag(&f.country, "country", 0, "", "Country code (C)");
  c->StringFlag(&f.state, "state", 0, "", "State or Province (ST)");
  c->StringFlag(&f.locality, "locality", 0, "", "Locality or City (L)");
  c->StringFlag(&f.org, "org", 'o', "", "Organization (O)");
  c->StringFlag(&f.ou, "ou", 0, "", "Organizational Unit (OU)");
  c->StringFlag(&f.output, "output", 'd', "", "Output directory for CSR and key files");
  // The defaults give an rsa key of 2048 bits; going by the help texts, key-size applies to rsa
  // keys and curve (default P-256) only to ec keys.
  c->IntFlag(&f.key_size, "key-size", 0, 2048, "RSA key size in bits");
  c->StringFlag(&f.key_type, "key-type", 0, "rsa", "Key type: rsa or ec");
  c->StringFlag(&f.curve, "curve", 0, "P-256", "Curve of an ec key: P-256 or P-384");
  // Repeatable, so each --san given adds one entry to f.san; with no default the list starts
  // empty.
  c->StringArrayFlag(&f.san, "san", 0,
                     "Subject alternative name besides the CN, repeatable (IP:ADDRESS for an address)");
  c->BoolFlag(&f.no_interactive, "no-interactive", 0, false, "Run in non-interactive mode");
  return c;
}

}  // namespace cmd
