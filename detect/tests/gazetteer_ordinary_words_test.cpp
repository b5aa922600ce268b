// Given names and surnames that are also ordinary words: found where a sign
// says a person is meant (a surname after them, an honorific before them),
// never as the word at the start of a line or a sentence, in small letters
// or in code.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detect/gazetteer_detector.h"
#include "detect/tests/test_surrogate_secret.h"

namespace velmora {
namespace gazetteer_ordinary_words_test {

using detect_test::testSurrogateSecret;

std::vector<std::string> personsIn(const std::string& text) {
  GazetteerDetector detector(testSurrogateSecret(), true, false);
  std::vector<std::string> persons;
  for (const DetectedEntity& e : detector.detect(text, nullptr)) {
    if (e.type == "PERSON") persons.push_back(e.text);
  }
  return persons;
}

TEST(GazetteerOrdinaryWords, FoundOnlyWithASignOfAPerson) {
  struct Case {
    std::string text;
    std::vector<std::string> persons;
  };
  const std::vector<Case> cases = {
      {"Line 11 of the export is broken.", {}},
      {"  File \"importer.py\", line 32, in load\n    line = fh.readline()", {}},
      {"Can you check it? Till then the cache stays warm.", {}},
      {"Fine, then we ship it. Said function returns None.", {}},
      {"Roger that. Sandy beaches, Brandy and soda.", {}},
      {"Norman architecture has round arches.", {}},
      {"Rosa ist die Farbe des Logos. Luna piena stanotte.", {}},
      {"Line Jensen reviewed the change.", {"Line Jensen"}},
      {"Will Smith called. Mark Koch wrote it.", {"Will Smith", "Mark Koch"}},
      {"Herr Stahl hat angerufen.", {"Stahl"}},
      {"Dr. Rosa Bianchi will present.", {"Rosa Bianchi"}},
      {"Greta opened the ticket yesterday.", {"Greta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(personsIn(c.text), c.persons);
  }
}

}  // namespace gazetteer_ordinary_words_test
}  // namespace velmora
