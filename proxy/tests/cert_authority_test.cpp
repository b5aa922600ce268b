#include "proxy/cert_authority.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/client_apps.h"
#include "proxy/openssl_handles.h"
#include "records/tests/spoiled_files.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace cert_authority_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using records_test::TempDir;
using testing::HasSubstr;
using testing::StartsWith;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

mode_t fileMode(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

X509Ptr readCert(const std::string& path) {
  const BioPtr in(BIO_new_file(path.c_str(), "r"));
  return X509Ptr(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

EvpPkeyPtr readKey(const std::string& path) {
  const BioPtr in(BIO_new_file(path.c_str(), "r"));
  return EvpPkeyPtr(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

std::string sha256Hex(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  unsigned char digest[32];
  unsigned int digestLength = 0;
  EXPECT_EQ(EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr), 1);
  OPENSSL_free(der);
  std::string text;
  char pair[4];
  for (unsigned int i = 0; i < digestLength; ++i) {
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
    text += pair;
  }
  return text;
}

std::vector<std::string> permittedNames(X509* root) {
  int critical = -1;
  NameConstraintsPtr constraints(
      static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(root, NID_name_constraints, &critical, nullptr)));
  std::vector<std::string> names;
  if (!constraints) return names;
  EXPECT_EQ(critical, 1);
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees); ++i) {
    const GENERAL_NAME* base = sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i)->base;
    if (base->type != GEN_DNS) continue;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(base->d.dNSName)),
                       static_cast<size_t>(ASN1_STRING_length(base->d.dNSName)));
  }
  return names;
}

std::vector<std::string> dnsNames(X509* leaf) {
  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
  std::vector<std::string> out;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    EXPECT_EQ(name->type, GEN_DNS);
    if (name->type != GEN_DNS) continue;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                     static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
  }
  return out;
}

std::vector<std::pair<int, bool>> extensionsInOrder(X509* cert) {
  std::vector<std::pair<int, bool>> out;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* extension = X509_get_ext(cert, i);
    out.emplace_back(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), X509_EXTENSION_get_critical(extension) == 1);
  }
  return out;
}

// Seconds from a to b.
long secondsBetween(const ASN1_TIME* a, const ASN1_TIME* b) {
  int days = 0;
  int seconds = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &seconds, a, b), 1);
  return days * 86400L + seconds;
}

long secondsFromNow(const ASN1_TIME* t) {
  const std::unique_ptr<ASN1_TIME, OpenSslFree<ASN1_TIME_free>> now(X509_gmtime_adj(nullptr, 0));
  return secondsBetween(now.get(), t);
}

// Verification as a client that trusts only this root and checks the host.
int verifyLeaf(X509* leaf, X509* root, const std::string& host) {
  const X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), root);
  const X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host.c_str(), host.size());
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

// Chain validation alone, with no host to match: name constraints apply to
// every name the leaf carries.
int verifyChain(X509* leaf, X509* root) {
  const X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), root);
  const X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

// A certificate for `key` with the given extensions, signed by the issuer,
// or self-signed when there is none.
X509Ptr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                        const std::vector<std::pair<int, std::string>>& extensions) {
  X509Ptr cert(X509_new());
  EXPECT_EQ(X509_set_version(cert.get(), X509_VERSION_3), 1);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : extensions) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
    const X509ExtensionPtr extension(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
    EXPECT_TRUE(extension) << value;
    if (extension) X509_add_ext(cert.get(), extension.get(), -1);
  }
  EXPECT_GT(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()), 0);
  return cert;
}

X509Ptr leafWithNames(X509* root, EVP_PKEY* rootKey, const std::string& altNames) {
  const EvpPkeyPtr key(EVP_EC_gen("P-256"));
  return makeCertificate(key.get(), "leaf", root, rootKey,
                         {{NID_subject_alt_name, altNames}, {NID_basic_constraints, "critical,CA:FALSE"}});
}

X509* leafOf(asio::ssl::context& context) { return SSL_CTX_get0_certificate(context.native_handle()); }

std::string messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  ADD_FAILURE() << "no error raised";
  return {};
}

struct Handshake {
  bool clientOk = false;
  bool serverOk = false;
  int clientReason = 0;
  std::string alpn;
  int peerChainLength = 0;
};

// A real TLS client on 127.0.0.1 that trusts only the given root file and
// checks the host name, against a server using the minted context.
Handshake handshake(asio::ssl::context& serverContext, const std::string& rootFile, const std::string& host,
                    const std::vector<std::string>& alpn) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ssl::context clientContext(asio::ssl::context::tls_client);
  clientContext.load_verify_file(rootFile);
  clientContext.set_verify_mode(asio::ssl::verify_peer);
  Handshake result;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        asio::ssl::stream<tcp::socket> stream(std::move(socket), serverContext);
        auto [failed] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                        asio::as_tuple(asio::use_awaitable));
        result.serverOk = !failed;
      },
      asio::detached);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ssl::stream<tcp::socket> stream(io, clientContext);
        auto [refused] =
            co_await stream.next_layer().async_connect(acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
        if (refused) co_return;
        SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
        stream.set_verify_callback(asio::ssl::host_name_verification(host));
        if (!alpn.empty()) {
          std::string wire;
          for (const auto& protocol : alpn) wire += static_cast<char>(protocol.size()) + protocol;
          SSL_set_alpn_protos(stream.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned int>(wire.size()));
        }
        auto [failed] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                        asio::as_tuple(asio::use_awaitable));
        result.clientOk = !failed;
        if (failed) {
          if (failed.category() == asio::error::get_ssl_category()) {
            result.clientReason = ERR_GET_REASON(static_cast<unsigned long>(failed.value()));
          }
          co_return;
        }
        const unsigned char* selected = nullptr;
        unsigned int selectedLength = 0;
        SSL_get0_alpn_selected(stream.native_handle(), &selected, &selectedLength);
        result.alpn.assign(reinterpret_cast<const char*>(selected), selectedLength);
        result.peerChainLength = sk_X509_num(SSL_get_peer_cert_chain(stream.native_handle()));
      },
      asio::detached);

  io.run();
  return result;
}

TEST(CertificateAuthority, CreatesPrivateRootFilesAndReloadsThem) {
  TempDir tmp;
  const std::string state = tmp.path("state");
  fs::create_directory(state);
  const std::string certPath = state + "/mitm-root.pem";
  const std::string keyPath = state + "/mitm-root.key";

  // An odd umask must neither widen nor narrow the files, nor be left changed.
  const mode_t previous = ::umask(0277);
  std::string fingerprint;
  {
    const CertificateAuthority authority(state, {"localhost"});
    fingerprint = authority.fingerprint();
    EXPECT_EQ(authority.rootCertPath(), certPath);
    EXPECT_EQ(authority.rootPem(), readFile(certPath));
  }
  EXPECT_EQ(::umask(previous), 0277);

  EXPECT_EQ(fileMode(keyPath), 0600);
  EXPECT_EQ(fileMode(certPath), 0600);
  EXPECT_THAT(readFile(keyPath), StartsWith("-----BEGIN PRIVATE KEY-----\n"));

  const X509Ptr root = readCert(certPath);
  ASSERT_TRUE(root);
  EXPECT_THAT(fingerprint, testing::MatchesRegex("([0-9A-F][0-9A-F]:){31}[0-9A-F][0-9A-F]"));
  EXPECT_EQ(fingerprint, sha256Hex(root.get()));

  const std::string certBefore = readFile(certPath);
  const std::string keyBefore = readFile(keyPath);
  const CertificateAuthority reloaded(state, {"localhost"});
  EXPECT_EQ(reloaded.fingerprint(), fingerprint);
  EXPECT_EQ(readFile(certPath), certBefore);
  EXPECT_EQ(readFile(keyPath), keyBefore);
}

TEST(CertificateAuthority, RootFollowsTheProfile) {
  TempDir tmp;
  const std::string state = tmp.path("a/b/state");  // directories made as needed
  const CertificateAuthority authority(state, {"localhost", "example.test", "localhost"});
  const X509Ptr root = readCert(state + "/mitm-root.pem");
  ASSERT_TRUE(root);

  EXPECT_EQ(X509_get_version(root.get()), 2);
  const BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(root.get()), nullptr));
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_LE(BN_num_bytes(serial.get()), 8);

  const X509_NAME* subject = X509_get_subject_name(root.get());
  const std::vector<std::pair<int, std::string>> expectedSubject = {
      {NID_commonName, "Velmora Connector local root"},
      {NID_organizationName, "Velmora Connector"},
      {NID_organizationalUnitName, "Local interception - this machine only"},
  };
  ASSERT_EQ(X509_NAME_entry_count(subject), 3);
  for (int i = 0; i < 3; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), expectedSubject[i].first);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<size_t>(ASN1_STRING_length(value))),
              expectedSubject[i].second);
  }
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(root.get()), subject), 0);
  EXPECT_EQ(X509_verify(root.get(), X509_get0_pubkey(root.get())), 1);

  EXPECT_LE(std::abs(secondsFromNow(X509_get0_notBefore(root.get()))), 60);
  EXPECT_EQ(secondsBetween(X509_get0_notBefore(root.get()), X509_get0_notAfter(root.get())), 315'360'000);

  const std::vector<std::pair<int, bool>> expectedExtensions = {
      {NID_basic_constraints, true},
      {NID_key_usage, true},
      {NID_subject_key_identifier, false},
      {NID_name_constraints, true},
  };
  EXPECT_EQ(extensionsInOrder(root.get()), expectedExtensions);
  EXPECT_EQ(X509_check_ca(root.get()), 1);
  EXPECT_EQ(X509_get_pathlen(root.get()), 0);
  EXPECT_EQ(X509_get_key_usage(root.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(permittedNames(root.get()), (std::vector<std::string>{"localhost", "example.test"}));

  const EvpPkeyPtr key = readKey(state + "/mitm-root.key");
  ASSERT_TRUE(key);
  char group[64] = {};
  size_t groupLength = 0;
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  EXPECT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, &groupLength), 1);
  EXPECT_STREQ(group, "prime256v1");
}

TEST(CertificateAuthority, DefaultRootMaySignOnlyForTheCatalogue) {
  TempDir tmp;
  CertificateAuthority authority(tmp.path("state"));
  const X509Ptr root = readCert(authority.rootCertPath());
  ASSERT_TRUE(root);

  std::vector<std::string> catalogue;
  for (const auto& host : knownClientAppHosts()) {
    if (std::find(catalogue.begin(), catalogue.end(), host) == catalogue.end()) catalogue.push_back(host);
  }
  ASSERT_FALSE(catalogue.empty());
  EXPECT_EQ(permittedNames(root.get()), catalogue);

  const auto listed = authority.leafContext(catalogue.front());
  EXPECT_EQ(verifyLeaf(leafOf(*listed), root.get(), catalogue.front()), X509_V_OK);
  const auto other = authority.leafContext("bank.example");
  EXPECT_EQ(verifyLeaf(leafOf(*other), root.get(), "bank.example"), X509_V_ERR_PERMITTED_VIOLATION);
}

TEST(CertificateAuthority, NameConstraintsDecideWhereLeavesVerify) {
  struct Case {
    const char* host;
    int verdict;
  };
  const Case cases[] = {
      {"localhost", X509_V_OK},
      {"api.localhost", X509_V_OK},  // a permitted name covers its subdomains
      {"example.com", X509_V_ERR_PERMITTED_VIOLATION},
      {"localhost.example.com", X509_V_ERR_PERMITTED_VIOLATION},
      {"notlocalhost", X509_V_ERR_PERMITTED_VIOLATION},
  };
  TempDir tmp;
  CertificateAuthority authority(tmp.path("state"), {"localhost"});
  const X509Ptr root = readCert(authority.rootCertPath());
  ASSERT_TRUE(root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto context = authority.leafContext(c.host);
    EXPECT_EQ(verifyLeaf(leafOf(*context), root.get(), c.host), c.verdict);
  }
  // With no permitted name the extension would constrain nothing.
  EXPECT_THAT(messageOf([&] { CertificateAuthority unbounded(tmp.path("unbounded"), {}); }),
              StartsWith("name constraints: "));
  EXPECT_FALSE(fs::exists(tmp.path("unbounded/mitm-root.key")));
}

TEST(CertificateAuthority, RootSignsForNoAddressAndNoMailbox) {
  TempDir tmp;
  CertificateAuthority authority(tmp.path("state"));
  const X509Ptr root = readCert(authority.rootCertPath());
  const EvpPkeyPtr rootKey = readKey(tmp.path("state/mitm-root.key"));
  ASSERT_TRUE(root && rootKey);
  const std::string catalogueHost = knownClientAppHosts().front();
  struct Case {
    std::string altNames;
    int verdict;
  };
  const Case cases[] = {
      {"DNS:" + catalogueHost, X509_V_OK},
      {"IP:1.2.3.4", X509_V_ERR_EXCLUDED_VIOLATION},
      {"IP:127.0.0.1", X509_V_ERR_EXCLUDED_VIOLATION},
      {"IP:::1", X509_V_ERR_EXCLUDED_VIOLATION},
      {"IP:2001:db8::7", X509_V_ERR_EXCLUDED_VIOLATION},
      {"DNS:" + catalogueHost + ",IP:1.2.3.4", X509_V_ERR_EXCLUDED_VIOLATION},
      {"email:someone@example.com", X509_V_ERR_PERMITTED_VIOLATION},
      {"email:someone@" + catalogueHost, X509_V_ERR_PERMITTED_VIOLATION},
      {"DNS:" + catalogueHost + ",email:someone@example.com", X509_V_ERR_PERMITTED_VIOLATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.altNames);
    const X509Ptr leaf = leafWithNames(root.get(), rootKey.get(), c.altNames);
    EXPECT_EQ(verifyChain(leaf.get(), root.get()), c.verdict);
  }
  // The leaves the authority mints itself still verify for their hosts.
  for (const auto& host : knownClientAppHosts()) {
    SCOPED_TRACE(host);
    EXPECT_EQ(verifyLeaf(leafOf(*authority.leafContext(host)), root.get(), host), X509_V_OK);
  }
}

TEST(CertificateAuthority, RootMadeWithOlderConstraintsIsLoadedAsItIs) {
  TempDir tmp;
  const std::string state = tmp.path("state");
  fs::create_directory(state);
  const EvpPkeyPtr key(EVP_EC_gen("P-256"));
  const X509Ptr older =
      makeCertificate(key.get(), "Velmora Connector local root", nullptr, nullptr,
                      {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_name_constraints, "critical,permitted;DNS:localhost"}});
  {
    const BioPtr certOut(BIO_new_file((state + "/mitm-root.pem").c_str(), "w"));
    ASSERT_EQ(PEM_write_bio_X509(certOut.get(), older.get()), 1);
    const BioPtr keyOut(BIO_new_file((state + "/mitm-root.key").c_str(), "w"));
    ASSERT_EQ(PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
  fs::permissions(state + "/mitm-root.key", fs::perms::owner_read | fs::perms::owner_write);
  const std::string certBefore = readFile(state + "/mitm-root.pem");

  CertificateAuthority authority(state, {"localhost"});
  EXPECT_EQ(authority.fingerprint(), sha256Hex(older.get()));
  EXPECT_EQ(authority.rootPem(), certBefore);
  EXPECT_EQ(verifyLeaf(leafOf(*authority.leafContext("localhost")), older.get(), "localhost"), X509_V_OK);
  EXPECT_EQ(readFile(state + "/mitm-root.pem"), certBefore);
}

TEST(CertificateAuthority, BrokenRootIsAnErrorNamingTheFileAndIsKept) {
  TempDir tmp;
  const std::string state = tmp.path("state");
  const std::string certPath = state + "/mitm-root.pem";
  const std::string keyPath = state + "/mitm-root.key";
  const std::string otherState = tmp.path("other");
  { const CertificateAuthority other(otherState, {"localhost"}); }
  const std::string otherKey = readFile(otherState + "/mitm-root.key");

  const auto encryptedKey = [&] {
    const EvpPkeyPtr key = readKey(keyPath);
    const BioPtr out(BIO_new_file(keyPath.c_str(), "w"));
    PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                             const_cast<char*>("secret"));
  };
  struct Case {
    const char* name;
    std::function<void()> breakRoot;
    std::string message;
  };
  const Case cases[] = {
      {"certificate holds no PEM", [&] { writeFile(certPath, "not a certificate\n"); },
       "cannot read the root certificate: " + certPath},
      {"key holds no PEM", [&] { writeFile(keyPath, "not a key\n"); }, "cannot read the root key: " + keyPath},
      {"key is encrypted", encryptedKey, "cannot read the root key: " + keyPath},
      {"key of another root", [&] { writeFile(keyPath, otherKey); },
       "the root key " + keyPath + " does not belong to the certificate " + certPath},
      {"certificate missing", [&] { fs::remove(certPath); }, "cannot open the existing root: " + certPath},
      {"key missing", [&] { fs::remove(keyPath); }, "cannot open the existing root: " + keyPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state);
    { const CertificateAuthority fresh(state, {"localhost"}); }
    c.breakRoot();
    const bool hadCert = fs::exists(certPath);
    const bool hadKey = fs::exists(keyPath);
    const std::string certBefore = readFile(certPath);
    const std::string keyBefore = readFile(keyPath);

    EXPECT_THAT(messageOf([&] { CertificateAuthority broken(state, {"localhost"}); }), StartsWith(c.message));

    // Nothing replaced, nothing completed.
    EXPECT_EQ(fs::exists(certPath), hadCert);
    EXPECT_EQ(fs::exists(keyPath), hadKey);
    EXPECT_EQ(readFile(certPath), certBefore);
    EXPECT_EQ(readFile(keyPath), keyBefore);
  }
}

// A root key someone else could have written or read may be one they know,
// and then they could sign for every host that trusts the root.
TEST(CertificateAuthority, RootKeyOthersCouldWriteOrReadIsRefusedAndKept) {
  for (const auto& c : records_test::spoiledFiles()) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    TempDir tmp;
    const std::string state = tmp.path("state");
    { const CertificateAuthority fresh(state, {"localhost"}); }
    const std::string keyPath = state + "/mitm-root.key";
    const std::string keyBefore = readFile(keyPath);
    c.spoil(keyPath);
    EXPECT_EQ(messageOf([&] { CertificateAuthority spoilt(state, {"localhost"}); }),
              "root key file " + keyPath + " " + c.problem);
    EXPECT_EQ(readFile(keyPath), keyBefore);
  }
}

TEST(CertificateAuthority, RootFilesAreNeverWrittenThroughALinkNorLeftHalfWritten) {
  struct Case {
    const char* linked;
    const char* message;
  };
  const Case cases[] = {
      {"mitm-root.key", "cannot write the root key: "},
      {"mitm-root.pem", "cannot write the root certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linked);
    TempDir tmp;
    const std::string state = tmp.path("state");
    fs::create_directory(state);
    const std::string target = tmp.path("elsewhere");
    fs::create_symlink(target, state + "/" + c.linked);

    EXPECT_THAT(messageOf([&] { CertificateAuthority authority(state, {"localhost"}); }),
                StartsWith(c.message + state + "/" + c.linked));
    EXPECT_FALSE(fs::exists(target));
    // The key is gone again when its certificate could not be written.
    EXPECT_FALSE(fs::exists(state + "/mitm-root.key"));
    EXPECT_FALSE(fs::exists(state + "/mitm-root.pem"));
  }
}

TEST(CertificateAuthority, LeafFollowsTheProfileAndVerifiesForItsHost) {
  TempDir tmp;
  CertificateAuthority authority(tmp.path("state"), {"localhost"});
  const X509Ptr root = readCert(authority.rootCertPath());
  const EvpPkeyPtr rootKey = readKey(tmp.path("state/mitm-root.key"));
  ASSERT_TRUE(root && rootKey);

  const auto context = authority.leafContext("localhost");
  ASSERT_TRUE(context);
  X509* leaf = leafOf(*context);
  ASSERT_NE(leaf, nullptr);

  EXPECT_EQ(verifyLeaf(leaf, root.get(), "localhost"), X509_V_OK);
  EXPECT_EQ(verifyLeaf(leaf, root.get(), "other.localhost"), X509_V_ERR_HOSTNAME_MISMATCH);
  EXPECT_EQ(dnsNames(leaf), std::vector<std::string>{"localhost"});
  EXPECT_EQ(X509_get_version(leaf), 2);
  EXPECT_EQ(X509_check_ca(leaf), 0);
  EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<uint32_t>(XKU_SSL_SERVER));
  const std::vector<std::pair<int, bool>> expectedExtensions = {
      {NID_subject_alt_name, false},
      {NID_basic_constraints, true},
      {NID_ext_key_usage, false},
  };
  EXPECT_EQ(extensionsInOrder(leaf), expectedExtensions);

  char commonName[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, commonName, sizeof commonName);
  EXPECT_STREQ(commonName, "localhost");
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_subject_name(root.get())), 0);

  const long sinceNotBefore = -secondsFromNow(X509_get0_notBefore(leaf));
  EXPECT_GE(sinceNotBefore, 3600);
  EXPECT_LE(sinceNotBefore, 3660);
  EXPECT_EQ(secondsBetween(X509_get0_notBefore(leaf), X509_get0_notAfter(leaf)), 3600 + 34'300'800);

  // Its own key, installed with it; the root goes along as the chain.
  EVP_PKEY* leafKey = SSL_CTX_get0_privatekey(context->native_handle());
  ASSERT_NE(leafKey, nullptr);
  EXPECT_EQ(X509_check_private_key(leaf, leafKey), 1);
  EXPECT_NE(EVP_PKEY_eq(leafKey, rootKey.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(leafKey), EVP_PKEY_EC);
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get0_chain_certs(context->native_handle(), &chain);
  ASSERT_EQ(sk_X509_num(chain), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), root.get()), 0);

  const auto second = authority.leafContext("api.localhost");
  EXPECT_NE(EVP_PKEY_eq(SSL_CTX_get0_privatekey(second->native_handle()), leafKey), 1);
}

TEST(CertificateAuthority, LeafContextsAreCachedPerExactHostAndOutliveTheAuthority) {
  TempDir tmp;
  std::shared_ptr<asio::ssl::context> kept;
  {
    CertificateAuthority authority(tmp.path("state"), {"localhost"});
    kept = authority.leafContext("localhost");
    EXPECT_EQ(authority.leafContext("localhost"), kept);
    const auto upper = authority.leafContext("LOCALHOST");
    EXPECT_NE(upper, kept);
    EXPECT_EQ(authority.leafContext("LOCALHOST"), upper);

    // A host that cannot be minted is tried afresh each time, never cached.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_THAT(messageOf([&] { authority.leafContext(""); }), StartsWith("leaf allocation"));
    }
  }
  const Handshake result = handshake(*kept, tmp.path("state/mitm-root.pem"), "localhost", {});
  EXPECT_TRUE(result.clientOk);
  EXPECT_TRUE(result.serverOk);
}

TEST(CertificateAuthority, HandshakeSendsTheChainAndSpeaksOnlyHttp11) {
  struct Case {
    const char* name;
    std::vector<std::string> offered;
    bool ok;
    std::string selected;
  };
  const Case cases[] = {
      {"no ALPN list", {}, true, ""},
      {"http/1.1 only", {"http/1.1"}, true, "http/1.1"},
      {"h2 and http/1.1", {"h2", "http/1.1"}, true, "http/1.1"},
      {"h2 only", {"h2"}, false, ""},
  };
  TempDir tmp;
  CertificateAuthority authority(tmp.path("state"), {"localhost"});
  const auto context = authority.leafContext("localhost");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Handshake result = handshake(*context, authority.rootCertPath(), "localhost", c.offered);
    EXPECT_EQ(result.clientOk, c.ok);
    EXPECT_EQ(result.serverOk, c.ok);
    if (c.ok) {
      EXPECT_EQ(result.alpn, c.selected);
      EXPECT_EQ(result.peerChainLength, 2);
    } else {
      // A fatal alert, not a silent close.
      EXPECT_EQ(result.clientReason, SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL);
    }
  }
}

}  // namespace
}  // namespace velmora
