#include "cmd/cmd.h"

namespace cmd {

GenerateFlags generate_flags;

std::unique_ptr<cli::Command> newGenerateCommand() {
  auto c = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "new",
      .aliases = {"generate"},
      .short_desc = "Generate a new CSR and private key",
      .long_desc = "Generate a new Certificate Signing Request (CSR) and private key using OpenSSL.",
      .handler = runGenerate,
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
  c->IntFlag(&f.key_size, "key-size", 0, 2048, "RSA key size in bits");
  c->BoolFlag(&f.no_interactive, "no-interactive", 0, false, "Run in non-interactive mode");
  return c;
}

void runGenerate(const cli::Command&, const Args&) {}

}  // namespace cmd
