// Decoding and encoding of string literals: literals come from bodies the
// daemon did not write, texts from detectors and vaults.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "observe/json_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const velmora::DecodedJsonString decoded = velmora::decodeJsonString(bytes);
  if (decoded.has_escapes) {
    FUZZ_CHECK(decoded.raw_offsets.size() == decoded.text.size() + 1);
    FUZZ_CHECK(decoded.raw_offsets.back() == bytes.size());
    for (size_t i = 1; i < decoded.raw_offsets.size(); ++i) {
      FUZZ_CHECK(decoded.raw_offsets[i - 1] <= decoded.raw_offsets[i]);
    }
  } else {
    FUZZ_CHECK(decoded.text == bytes);
  }
  FUZZ_CHECK(decoded.rawOffset(decoded.text.size()) == bytes.size());
  (void)velmora::hasUnicodeEscape(bytes);

  // Any text survives being written as a literal and read back.
  for (const bool asciiOnly : {false, true}) {
    const std::string literal = velmora::encodeJsonString(bytes, asciiOnly);
    const velmora::DecodedJsonString back = velmora::decodeJsonString(literal);
    FUZZ_CHECK(back.valid);
    FUZZ_CHECK(back.text == bytes);
    // No control byte, and every quote escaped.
    for (size_t i = 0; i < literal.size(); ++i) {
      FUZZ_CHECK(static_cast<unsigned char>(literal[i]) >= 0x20 && literal[i] != '"');
      if (literal[i] == '\\') ++i;
    }
  }
  return 0;
}
