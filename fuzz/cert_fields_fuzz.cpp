// Certificates as status reads them, straight from the DER: either "damaged certificate" or
// fields whose fingerprint is that of the bytes the certificate took.
#include <cstdlib>
#include <string>

#include "internal/helper/cert_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fields = internal::ParseCertificateDer(std::string(reinterpret_cast<const char*>(data), size));
  if (!fields) {
    if (fields.error().message() != "damaged certificate") std::abort();
    return 0;
  }
  if (fields->der.size() > size || fields->fingerprint.size() != 95) std::abort();
  return 0;
}
