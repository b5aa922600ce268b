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

// A given name that is also a word ("Chad", "Carol", "Mark", "Will") is
// taken where the text shows a person, and left as the word where nothing
// does; a short given name ("Tom", "Eva") is taken there too.
TEST(GazetteerOrdinaryWords, GivenNamesThatAreWordsWhereTheTextShowsAPerson) {
  struct Case {
    std::string text;
    std::vector<std::string> persons;
  };
  const std::vector<Case> cases = {
      // Greeted or thanked.
      {"Hi Chad, the build is green.", {"Chad"}},
      {"Thanks, Carol!", {"Carol"}},
      {"Dear Will,\nthe report is attached.", {"Will"}},
      {"Hallo Rose, kannst du das pr\xC3\xBC" "fen?", {"Rose"}},
      {"Hi Tom, the build is green.", {"Tom"}},
      // Signing a message.
      {"Best regards,\nMark", {"Mark"}},
      {"Hi Chad,\nthe build is green.\nBest,\nCarol", {"Chad", "Carol"}},
      {"Mit freundlichen Gr\xC3\xBC\xC3\x9F" "en\nRose", {"Rose"}},
      // Addressed with a comma.
      {"See you tomorrow, Chad.", {"Chad"}},
      {"Chad, can you check the build?", {"Chad"}},
      {"Mark, please review the change.", {"Mark"}},
      // In a list of people, doing what people do.
      {"Carol and Chad will join us.", {"Carol", "Chad"}},
      {"Attendees: Carol, Chad, Anna.", {"Carol", "Chad", "Anna"}},
      {"Teilnehmer: Rose, Mark", {"Rose", "Mark"}},
      {"Tom, Eva and Ida are here.", {"Tom", "Eva", "Ida"}},
      {"Will said the importer is done.", {"Will"}},
      {"Carol and I will look at it.", {"Carol"}},
      // Nothing marks a person.
      {"Rose, Will, Mark", {}},
      {"Bitte, Danke, Gerne; Rose, Will, Mark", {}},
      {"Hi there, the Line 11 fails. Line and Mark the rows in red.", {}},
      {"I will mark the line in red. Will you check it? Mark the rows too.", {}},
      {"Rose bushes line the path. Chad is a country in Africa.", {}},
      {"Mark the line, then save it. Add a line, Mark it.", {}},
      {"Python, Ruby and Go are languages.", {}},
      {"Thanks, Will do.", {}},
      {"Colors: Rose, Violet, Amber and Ruby.", {}},
      {"Best regards,\nMark the rows", {}},
      {"MAX_CONN, WILL_RETRY and MARK_SWEEP stay.", {}},
      // In small letters it is the word.
      {"thanks, carol! chad will join us. hi will,", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(personsIn(c.text), c.persons);
  }
}

}  // namespace gazetteer_ordinary_words_test
}  // namespace velmora
