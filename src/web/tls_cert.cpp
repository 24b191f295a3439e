#include "web/tls_cert.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/fileutil.h"

namespace tavrolin::web {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Writes a new file with mode, failing when it exists.
Status WriteNew(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fileutil::OsError("open", path, errno);
  ::fchmod(fd, mode);
  ssize_t n = ::write(fd, data.data(), data.size());
  int err = errno;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (n != static_cast<ssize_t>(data.size()) || !synced) {
    ::unlink(path.c_str());
    return fileutil::OsError("write", path, n < 0 ? err : EIO);
  }
  return Ok();
}

bool AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A DNS name the certificate may carry: letters, digits, '-' and '.'.
bool DnsName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

Status EnsureSiteCertificate(const std::string& cert_file, const std::string& key_file,
                             const std::string& name) {
  if (fileutil::Exists(cert_file)) return Ok();
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return Error("cannot make a key for the site certificate");
  Cert cert(X509_new());
  if (!cert) return Error("cannot make the site certificate");
  const std::string cn = DnsName(name) ? name : std::string("tavrolin-edge");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Error("cannot make the site certificate");
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  ok = ok && X509_set_version(cert.get(), 2) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr &&
       X509_set_pubkey(cert.get(), key.get()) == 1 &&
       X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), subject) == 1 &&
       AddExtension(cert.get(), NID_subject_alt_name, "DNS:" + cn) &&
       AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
       X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return Error("cannot make the site certificate");

  Bio key_pem(BIO_new(BIO_s_mem())), cert_pem(BIO_new(BIO_s_mem()));
  if (!key_pem || !cert_pem ||
      PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1) {
    return Error("cannot write the site certificate");
  }
  // The key first: a certificate without its key would be kept and never work.
  ::unlink(key_file.c_str());
  if (Status st = WriteNew(key_file, BioText(key_pem.get()), 0600); !st.ok()) return st;
  if (Status st = WriteNew(cert_file, BioText(cert_pem.get()), 0644); !st.ok()) {
    ::unlink(key_file.c_str());
    return st;
  }
  return Ok();
}

Result<std::string> CertificateFingerprint(const std::string& cert_file) {
  auto text = fileutil::ReadFile(cert_file);
  if (!text.ok()) return text.error();
  Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return Errorf("%s is not a PEM certificate", cert_file);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &n) != 1) return Errorf("cannot digest %s", cert_file);
  std::string out;
  char buf[4];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", md[i]);
    out += (i ? ":" : "") + std::string(buf);
  }
  return out;
}

}  // namespace tavrolin::web
