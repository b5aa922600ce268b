/*
 * Builds a small in-memory PKI on P-256 keys. makeKey generates a key, makeCertificate fills in
 * and signs an X509 with it, and pemOf turns a key or certificate into PEM text through a memory
 * BIO. TestAuthority ties these together: its constructor makes a self-signed CA with serial 1,
 * and each issue call signs a fresh leaf key with the CA key under the next serial. Every OpenSSL
 * handle sits in a unique_ptr with a matching free functor, and each checked step that fails
 * throws runtime_error through check.
 */
#pragma once

// Certificates made with OpenSSL at run time for tests that talk TLS on
// 127.0.0.1: a test CA and server certificates it issues. Header-only, so the
// tests of every folder above this one can use it too.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace velmora::test_pki {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

inline KeyPtr makeKey() {
  // EVP_EC_gen returns null on failure, which check turns into an exception.
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // The context names both the issuer and the subject, so that "hash" can read the subject's
  // public key and "keyid:always" can read the issuer's subject key identifier.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  // X509_add_ext stores its own copy, so the local extension is freed right after; -1 appends it
  // at the end.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key`, signed by the issuer (self-signed when null). An
// authority gets the CA constraints; a server certificate gets the subject
// alternative names in OpenSSL's notation ("DNS:localhost,IP:127.0.0.1").
inline CertPtr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
                               bool authority, const char* altNames = "DNS:localhost") {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour before creation until one week (604800 seconds) after it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                             0);
  // When self-signed, the certificate is its own signer, so its issuer name equals its subject
  // name; issuerKey must then be the same key as key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (authority) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, altNames);
  }
  // X509_sign returns the signature length, so any value above zero means success.
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers into the BIO's own buffer, which has no terminating nul, so it is copied
  // with its length before the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

inline std::string pemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return bioText(bio.get());
}

inline std::string pemOf(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  return bioText(bio.get());
}

// A server's certificate and key, both PEM.
struct ServerIdentity {
  std::string certPem;
  std::string keyPem;
};

// A test CA that issues server certificates.
class TestAuthority {
 public:
  explicit TestAuthority(const char* commonName = "Velmora Test CA")
      : key_(makeKey()), cert_(makeCertificate(key_.get(), commonName, nullptr, key_.get(), 1, true)) {}

  std::string certPem() const { return pemOf(cert_.get()); }

  ServerIdentity issue(const char* commonName, const char* altNames) {
    KeyPtr leafKey = makeKey();
    // serial_ starts at the CA's 1, so the pre-increment gives the leaves 2, 3, and so on; the
    // leaf key is released once its PEM is written.
    CertPtr leaf = makeCertificate(leafKey.get(), commonName, cert_.get(), key_.get(), ++serial_, false, altNames);
    return {pemOf(leaf.get()), pemOf(leafKey.get())};
  }

 private:
  KeyPtr key_;
  CertPtr cert_;
  long serial_ = 1;
};

}  // namespace velmora::test_pki
