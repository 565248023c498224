#include "tests/support/test_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tellune::testing {

namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificates: ") + what);
  }
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

struct Signer {
  X509* certificate;  // null: self-signed
  EVP_PKEY* key;
};

constexpr long kDay = 24 * 60 * 60;

CertPtr make_certificate(EVP_PKEY* key, const char* common_name, const Signer& signer,
                         long not_before, long not_after, const char* alt_names) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* issuer = signer.certificate != nullptr ? signer.certificate : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert.get(), nullptr, nullptr, 0);
  const bool is_authority = alt_names == nullptr;
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, is_authority ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_key_usage, is_authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
      {NID_ext_key_usage, is_authority ? nullptr : "serverAuth"},
      {NID_subject_alt_name, alt_names},
  };
  for (const auto& [nid, value] : extensions) {
    if (value == nullptr) {
      continue;
    }
    ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    check(extension != nullptr && X509_add_ext(cert.get(), extension.get(), -1) == 1, "extension");
  }
  check(X509_sign(cert.get(), signer.key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string pem_of(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(size)};
}

std::string pem_of(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(size)};
}

constexpr const char* kLocalNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

CertificateAndKey leaf(const Signer& signer, long not_before, long not_after,
                       const char* alt_names) {
  KeyPtr key = new_key();
  CertPtr cert =
      make_certificate(key.get(), "test server", signer, not_before, not_after, alt_names);
  return {pem_of(cert.get()), pem_of(key.get())};
}

TestCertificates make() {
  KeyPtr authority_key = new_key();
  CertPtr authority = make_certificate(authority_key.get(), "Tellune test authority",
                                       {nullptr, authority_key.get()}, -kDay, 30 * kDay, nullptr);
  KeyPtr stranger_key = new_key();
  CertPtr stranger = make_certificate(stranger_key.get(), "Unknown test authority",
                                      {nullptr, stranger_key.get()}, -kDay, 30 * kDay, nullptr);
  const Signer trusted{authority.get(), authority_key.get()};
  TestCertificates out;
  out.authority_pem = pem_of(authority.get());
  out.server = leaf(trusted, -kDay, 30 * kDay, kLocalNames);
  out.expired = leaf(trusted, -3 * kDay, -kDay, kLocalNames);
  out.wrong_host = leaf(trusted, -kDay, 30 * kDay, "DNS:elsewhere.test");
  out.unknown_authority = leaf({stranger.get(), stranger_key.get()}, -kDay, 30 * kDay, kLocalNames);
  return out;
}

}  // namespace

const TestCertificates& test_certificates() {
  static const TestCertificates certificates = make();
  return certificates;
}

std::span<const TlsCase> tls_verification_cases() {
  const TestCertificates& certificates = test_certificates();
  static const TlsCase cases[] = {
      {"valid", &certificates.server, true, true},
      {"wrong host name", &certificates.wrong_host, true, false},
      {"unknown authority", &certificates.unknown_authority, true, false},
      {"expired", &certificates.expired, true, false},
      {"system roots only", &certificates.server, false, false},
  };
  return cases;
}

}  // namespace tellune::testing
