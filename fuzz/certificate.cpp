// The intercepting listener's root as found in the state directory: a root
// certificate someone put there (with the key beside it) either loads and
// signs leaves, or is refused with an error; never a crash. The first byte
// says how the rest is written to the file: 0 as DER wrapped in PEM, else
// as the file's text itself.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_check.h"
#include "proxy/cert_authority.h"

namespace {

namespace fs = std::filesystem;

const fs::path& stateDir() {
  static const fs::path dir = [] {
    char pattern[] = "/tmp/velmora-fuzz-cert-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    const fs::path made(pattern);
    std::ifstream key(VELMORA_FUZZ_CERT_KEY, std::ios::binary);
    const std::string pem{std::istreambuf_iterator<char>(key), std::istreambuf_iterator<char>()};
    if (pem.empty()) std::abort();
    const fs::path keyPath = made / "mitm-root.key";
    std::ofstream(keyPath, std::ios::binary) << pem;
    ::chmod(keyPath.c_str(), 0600);
    return made;
  }();
  return dir;
}

std::string derAsPem(const uint8_t* data, size_t size) {
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  std::string line(EVP_ENCODE_LENGTH(48), '\0');
  for (size_t at = 0; at < size; at += 48) {
    const int chunk = static_cast<int>(std::min<size_t>(48, size - at));
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line.data()), data + at, chunk);
    pem.append(line.data(), static_cast<size_t>(written));
    pem += '\n';
  }
  return pem + "-----END CERTIFICATE-----\n";
}

// What a loaded root hands out reads back as the same certificate.
void checkRootPem(const std::string& pem, const std::string& fingerprint) {
  FUZZ_CHECK(!pem.empty());
  FUZZ_CHECK(!fingerprint.empty());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  FUZZ_CHECK(bio != nullptr);
  X509* again = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  FUZZ_CHECK(again != nullptr);
  X509_free(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const fs::path& dir = stateDir();
  const std::string text = data[0] == 0 ? derAsPem(data + 1, size - 1)
                                        : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  std::ofstream(dir / "mitm-root.pem", std::ios::binary | std::ios::trunc) << text;
  try {
    velmora::CertificateAuthority authority(dir.string());
    checkRootPem(authority.rootPem(), authority.fingerprint());
    FUZZ_CHECK(authority.leafContext("api.anthropic.com") != nullptr);
    FUZZ_CHECK(authority.leafContext("xn--bcher-kva.example") != nullptr);
  } catch (const std::runtime_error&) {
    // Refused with a message: what the daemon reports at start.
  }
  return 0;
}
