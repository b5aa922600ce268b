#pragma once

#include <memory>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace velmora {

// The intercepting listener's local root ("mitm-root.pem" and "mitm-root.key"
// in the state directory) and the per-host TLS server contexts minted under it.
// Used only from the event-loop thread.
class CertificateAuthority {
 public:
  // Loads the root from stateDir, or creates it there when neither file
  // exists. A new root may sign only for the hosts of the client-app catalogue.
  explicit CertificateAuthority(const std::string& stateDir);

  // As above, with the names a new root may sign for (each permits the host
  // and its subdomains). Roots loaded from disk keep the names they carry.
  CertificateAuthority(const std::string& stateDir, std::vector<std::string> permittedHosts);

  ~CertificateAuthority();
  CertificateAuthority(const CertificateAuthority&) = delete;
  CertificateAuthority& operator=(const CertificateAuthority&) = delete;

  std::string rootCertPath() const;

  // SHA-256 of the root's DER form as 32 upper-case hex pairs joined by ':';
  // empty if the digest cannot be computed.
  std::string fingerprint() const;

  std::string rootPem() const;

  // The host's server context (exact, case-sensitive name), minted on first
  // use and kept for the life of the authority. Connections holding a context
  // keep it alive past the authority.
  std::shared_ptr<boost::asio::ssl::context> leafContext(const std::string& host);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace velmora
