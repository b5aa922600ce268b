// The settings file as found on disk (or sent to the control API): never
// throws, and what it reads serialises to a text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "records/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const velmora::ConnectorSettings settings = velmora::parseSettings(text, &error);
  (void)velmora::effectiveUserValues(settings);

  const std::string written = velmora::serializeSettings(settings);
  std::string again;
  FUZZ_CHECK(velmora::serializeSettings(velmora::parseSettings(written, &again)) == written);
  FUZZ_CHECK(again.empty());
  return 0;
}
