#pragma once

#include <string>

namespace greeter::testing {

/// A server certificate and its private key, as PEM files.
struct CertificateFiles {
  std::string certificate_file;
  std::string key_file;
};

/// Throwaway PKI made at test time; every file lives in one fresh temporary directory.
struct TestCertificates {
  std::string ca_file;            // the test CA that signed the three certificates below
  std::string unrelated_ca_file;  // a CA that signed none of them
  CertificateFiles localhost;     // DNS:localhost and IP:127.0.0.1, valid now
  CertificateFiles other_host;    // DNS:other.test only
  CertificateFiles expired;       // localhost and 127.0.0.1, but expired since yesterday
};

/// Made on first use, shared by the whole test program; the directory is removed at exit.
const TestCertificates& test_certificates();

}  // namespace greeter::testing
