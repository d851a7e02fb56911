/*
 * Builds a small PKI with OpenSSL and writes it out as PEM files: two self-signed CAs, and three
 * server certificates signed by the first of them. The first call to test_certificates()
 * constructs a static directory object, which creates the temporary directory and fills it; later
 * calls return the same paths. The CA keys exist only in memory and are freed when make_all()
 * returns, so nothing can be signed with them afterwards.
 */
#include "tests/support/test_certificates.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

namespace greeter::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long kDay = 24 * 60 * 60;

/// Tests cannot run without their certificates, so any OpenSSL failure ends the program.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test certificates: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

Key make_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) fail("key generation");
  return Key(key, &EVP_PKEY_free);
}

// The context lets OpenSSL work out values such as "hash" and "keyid:always" from the two
// certificates, so the public key must be set before this is called. For a self-signed CA, issuer
// and certificate are the same object.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) fail("certificate extension");
  // Position -1 appends. The certificate takes a copy, so the extension made here still has to be
  // freed.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

/// What one certificate says about itself; times are offsets from now in seconds.
struct CertificateRequest {
  const char* common_name;
  const char* subject_alt_names = nullptr;  // null for a CA
  // By default a certificate is valid from one day ago until 30 days ahead, so it can be used at
  // once.
  long valid_from = -kDay;
  long valid_until = 30 * kDay;
};

/// Signs with the issuer's key; without an issuer the certificate is a self-signed CA.
Certificate make_certificate(const CertificateRequest& request, EVP_PKEY* key, X509* issuer,
                             EVP_PKEY* issuer_key) {
  // Counts across both CAs, so no two certificates of one run share a serial number: the CAs get 1
  // and 2, the servers 3 to 5. It has no lock of its own; the calls all come from the one-time
  // construction of the directory.
  static long next_serial = 1;
  Certificate certificate(X509_new(), &X509_free);
  X509* cert = certificate.get();
  if (cert == nullptr) fail("X509_new");
  // X.509 stores the version less one, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), next_serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), request.valid_from);
  X509_gmtime_adj(X509_getm_notAfter(cert), request.valid_until);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("greeter tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(request.common_name), -1, -1,
                             0);
  const bool is_ca = issuer == nullptr;
  X509* signer = is_ca ? cert : issuer;
  // A CA copies its own subject here, so the name entries above must already be complete.
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  // The subject key identifier comes first: a self-signed CA is its own signer, and the authority
  // key identifier on the next line is taken from it.
  add_extension(cert, signer, NID_subject_key_identifier, "hash");
  add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
  if (is_ca) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    // A request with an issuer must therefore name its hosts; the null default is meant for CAs.
    add_extension(cert, signer, NID_subject_alt_name, request.subject_alt_names);
  }
  // The signature covers all that was set above, so signing comes last. X509_sign returns the
  // signature's size, and zero on failure.
  if (X509_sign(cert, is_ca ? key : issuer_key, EVP_sha256()) == 0) fail("signing");
  return certificate;
}

void write_certificate(const std::filesystem::path& path, X509* certificate) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr || PEM_write_X509(file, certificate) != 1) fail("writing a certificate");
  std::fclose(file);
}

// With no cipher and no passphrase given, the key is written unencrypted and a server can load it
// without a prompt.
void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr ||
      PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("writing a key");
  }
  std::fclose(file);
}

/// Owns the temporary directory; it goes away with the test program.
class CertificateDirectory {
 public:
  CertificateDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "greeter-certs-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why the pattern is a writable
    // string, and creates the directory for its owner alone.
    if (mkdtemp(pattern.data()) == nullptr) fail("creating the temporary directory");
    path_ = pattern;
    make_all();
  }
  ~CertificateDirectory() {
    // The overload taking an error code reports failure without throwing, which matters in a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  CertificateDirectory(const CertificateDirectory&) = delete;
  CertificateDirectory& operator=(const CertificateDirectory&) = delete;

  const TestCertificates& files() const { return files_; }

 private:
  void make_all() {
    Key ca_key = make_key();
    Certificate ca =
        make_certificate({.common_name = "greeter test CA"}, ca_key.get(), nullptr, nullptr);
    files_.ca_file = write_ca("ca.pem", ca.get());

    // This CA goes through the same steps with a key of its own, so a client trusting only this
    // one has no chain to the server certificates.
    Key unrelated_key = make_key();
    Certificate unrelated = make_certificate({.common_name = "greeter unrelated CA"},
                                             unrelated_key.get(), nullptr, nullptr);
    files_.unrelated_ca_file = write_ca("unrelated-ca.pem", unrelated.get());

    files_.localhost = write_server(
        "localhost",
        {.common_name = "localhost", .subject_alt_names = "DNS:localhost,IP:127.0.0.1"}, ca.get(),
        ca_key.get());
    // Right CA and valid dates, so for a client connecting to localhost only the name is wrong.
    files_.other_host = write_server(
        "other-host", {.common_name = "other.test", .subject_alt_names = "DNS:other.test"},
        ca.get(), ca_key.get());
    // The same names and CA as the localhost certificate, but valid from 30 days ago until one day
    // ago, so only the dates are wrong.
    files_.expired = write_server("expired",
                                  {.common_name = "localhost",
                                   .subject_alt_names = "DNS:localhost,IP:127.0.0.1",
                                   .valid_from = -30 * kDay,
                                   .valid_until = -kDay},
                                  ca.get(), ca_key.get());
  }

  std::string write_ca(const char* file_name, X509* certificate) {
    const auto path = path_ / file_name;
    write_certificate(path, certificate);
    return path.string();
  }

  CertificateFiles write_server(const std::string& name, const CertificateRequest& request,
                                X509* ca, EVP_PKEY* ca_key) {
    // Each server gets a fresh key; the CA's key only signs.
    Key key = make_key();
    Certificate certificate = make_certificate(request, key.get(), ca, ca_key);
    const auto certificate_path = path_ / (name + ".pem");
    const auto key_path = path_ / (name + "-key.pem");
    write_certificate(certificate_path, certificate.get());
    write_key(key_path, key.get());
    return {certificate_path.string(), key_path.string()};
  }

  std::filesystem::path path_;
  TestCertificates files_;
};

}  // namespace

const TestCertificates& test_certificates() {
  // Initialisation of a local static runs once even when several threads arrive together, and the
  // returned reference holds until static objects are destroyed at exit.
  static const CertificateDirectory directory;
  return directory.files();
}

}  // namespace greeter::testing
