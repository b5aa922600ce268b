#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/detector.h"

namespace velmora {

// Finds names of persons and cities on the device from the built-in lexicons
// and a few rules (given name + surname, also in the genitive and with
// particles, honorifics and role words, Japanese honorifics, lone given
// names, those that are also words only where the text shows a person,
// names written apart in lists, rows, table columns, mail headers, tickets,
// identifiers and across emphasis or line breaks, passports' machine-readable
// lines, cities after prepositions or beside postal codes, Japanese city
// names before particles), each with a real-looking replacement from the
// same lexicons. Letters written as HTML entities, octal escapes or
// decomposed are read as the letters.
class GazetteerDetector final : public Detector {
 public:
  explicit GazetteerDetector(const SurrogateSecret& secret, bool persons = true, bool places = true);
  ~GazetteerDetector() override;

  // The pseudonym map is read for every replacement; null counts as empty.
  // A text of 4 GiB or more is searched for the user values only.
  std::vector<DetectedEntity> detect(std::string_view text, const Vault* vault) override;
  bool findsComeResolved() const override { return true; }

  bool detectPersons;
  bool detectPlaces;
};

// The code point at byte pos and its length: (0, 0) past the end; the byte's
// own value and 1 wherever a sequence is broken.
std::pair<uint32_t, size_t> decodeUtf8At(std::string_view text, size_t pos);

// Byte length of the honorific before a name that begins at pos, or 0.
size_t honorificLengthAt(std::string_view text, size_t pos);

// "on-device gazetteer (2500 given names, ...)".
std::string gazetteerDescription();

}  // namespace velmora
