// A name or a word of one met first in another writing ("HERR SCHMIDT",
// "DR. WEISS") lends its pseudonym, in the writing of the name met later.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "detect/realistic_surrogate.h"
#include "detect/tests/test_surrogate_secret.h"
#include "detect/vault.h"

namespace velmora {
namespace name_lending_test {

using detect_test::testSurrogateSecret;

// Only a person's name held in another writing lends, written as the name
// asked for is; one held as asked, a place, or a word of a longer name
// does not.
TEST(NameLending, PseudonymOfAnotherWritingTakesTheNamesWriting) {
  Vault vault;
  vault.insert("SCHMIDT", "SCHULTE", true);
  vault.insert("WEISS", "KR\xC3\x84MER", true);
  vault.insert("petra", "giulia", true);
  vault.insert("Anna Lang", "Greta Berg", true);
  vault.insert("BERLIN", "RASTATT");
  struct Case {
    const char* name;
    std::optional<std::string> lent;
  };
  const Case cases[] = {
      {"Schmidt", "Schulte"},
      {"schmidt", "schulte"},
      {"SCHMIDT", std::nullopt},
      {"Wei\xC3\x9F", "Kr\xC3\xA4mer"},
      {"WEI\xC3\x9F", "KR\xC3\x84MER"},
      {"Petra", "Giulia"},
      {"PETRA", "GIULIA"},
      {"ANNA LANG", "GRETA BERG"},
      {"anna lang", "greta berg"},
      {"LANG", std::nullopt},
      {"Berlin", std::nullopt},
      {"Becker", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vault.pseudonymOfOtherWriting(c.name), c.lent);
  }
}

// "HERR SCHMIDT" first, then "Anna Schmidt": the full name's surname is the
// title writing of SCHMIDT's pseudonym, and the map accepts the pair; the
// same for a given name, and for SS written for ß; a place lends nothing.
TEST(NameLending, FullNameTakesTheWordsPseudonymOfAnotherWriting) {
  Vault vault;
  vault.insert("SCHMIDT", "SCHULTE", true);
  vault.insert("PETRA", "GIULIA", true);
  vault.insert("WEISS", "KR\xC3\x84MER", true);
  vault.insert("BERLIN", "RASTATT");
  struct Case {
    const char* name;
    const char* given;    // the lent given name, or empty
    const char* surname;  // the lent surname, or empty
  };
  const Case cases[] = {
      {"Anna Schmidt", "", "Schulte"},
      {"Petra Wagner", "Giulia", ""},
      {"Petra Schmidt", "Giulia", "Schulte"},
      {"J\xC3\xBCrgen Wei\xC3\x9F", "", "Kr\xC3\xA4mer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string full = pickFromPool(testSurrogateSecret(), SurrogateKind::FullName, c.name, 0, &vault, "", {});
    const size_t space = full.find(' ');
    ASSERT_NE(space, std::string::npos) << full;
    if (*c.given != '\0') {
      EXPECT_EQ(full.substr(0, space), c.given);
    }
    if (*c.surname != '\0') {
      EXPECT_EQ(full.substr(space + 1), c.surname);
    }
    EXPECT_EQ(Vault(vault).assignPseudonym(c.name, full, "", nullptr), full);
  }
  // A place lends nothing.
  EXPECT_FALSE(pickFromPool(testSurrogateSecret(), SurrogateKind::FullName, "Hans Berlin", 0, &vault, "", {})
                   .ends_with(" Rastatt"));
}

}  // namespace name_lending_test
}  // namespace velmora
