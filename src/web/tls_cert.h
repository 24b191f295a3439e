// The site's own certificate for HTTPS: self-signed, made at the first start that asks for
// HTTPS, and kept (the key readable by root only) so that browsers see the same one each time.
#pragma once

#include <string>

#include "core/result.h"

namespace tavrolin::web {

inline constexpr char kTlsCertFile[] = "/etc/tavrolin/web-tls.crt";
inline constexpr char kTlsKeyFile[] = "/etc/tavrolin/web-tls.key";

// Makes a key (P-256, mode 0600) and a self-signed certificate for name (ten years) when the
// certificate file is missing; an existing certificate is kept and never overwritten (a key left
// without its certificate is replaced).
Status EnsureSiteCertificate(const std::string& cert_file, const std::string& key_file,
                             const std::string& name);

// The certificate's SHA-256 fingerprint as browsers show it ("AB:CD:...").
Result<std::string> CertificateFingerprint(const std::string& cert_file);

}  // namespace tavrolin::web
