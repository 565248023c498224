#pragma once

// A certificate authority made fresh for each test process, and the server certificates the
// TLS tests need. Clients are handed `authority_pem` through their test-build option; nothing
// here is ever trusted by the system.

#include <span>
#include <string>

namespace tellune::testing {

struct CertificateAndKey {
  std::string certificate_pem;
  std::string key_pem;
};

struct TestCertificates {
  // The test authority's own certificate.
  std::string authority_pem;
  // For localhost, 127.0.0.1 and ::1, valid now, signed by the test authority.
  CertificateAndKey server;
  // Same names, signed by the test authority, expired since yesterday.
  CertificateAndKey expired;
  // Valid now and signed by the test authority, but only for the name "elsewhere.test".
  CertificateAndKey wrong_host;
  // Valid names and dates, signed by an authority nobody trusts.
  CertificateAndKey unknown_authority;
};

// Made once per process on first use (key generation takes a moment).
const TestCertificates& test_certificates();

// One way a TLS client must judge a served certificate; every client checks the same table.
struct TlsCase {
  const char* label;
  const CertificateAndKey* served;
  // Whether the client is given the test authority, or only the system's roots.
  bool trust_test_authority;
  bool succeeds;
};

// A valid certificate, a wrong host name, an unknown authority, an expired certificate, and a
// valid one the system's roots do not know.
std::span<const TlsCase> tls_verification_cases();

}  // namespace tellune::testing
