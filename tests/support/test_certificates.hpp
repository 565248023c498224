#pragma once

// A certificate authority made fresh for each test process, and the server certificates the
// TLS tests need. Clients are handed `authority_pem` through their test-build option; nothing
// here is ever trusted by the system.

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

}  // namespace tellune::testing
