// The real velmorad with the name lists on the device (--protect --names):
// one pseudonym per person for the whole of a conversation, across a
// restart too, whichever word of the name and in whichever writing the
// person is met first.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "daemon/tests/names_daemon.h"
#include "detect/letter_case.h"

namespace velmora {
namespace velmorad_one_pseudonym_test {

using namespace velmora::daemon_test;


// One person keeps one pseudonym for the whole conversation: a later lone
// surname, honorific with surname, initial with surname or lone given name
// is written with the matching word of it, and every message the client
// sends again goes out byte for byte as it went the first time, across a
// restart too. A name of three words gets a pseudonym of three.
TEST(VelmoradNameForms, OnePersonKeepsOnePseudonymForTheWholeConversation) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> first =
      playConversation(setup,
                       {
                           "Anna Schmidt ruft an.",
                           "Schmidt sagt, sie kommt später.",
                           "Wie geht es Frau Schmidt?",
                           "",  // the daemon restarts here
                           "Anna bringt Kuchen mit.",
                           "Jürgen Müller kommt auch. Herr Müller bringt Wein.",
                           "Karl Heinz Weber fährt. Weber hat ein Auto.",
                           "J. Müller und Frau Weber kommen zusammen.",
                       },
                       {"Anna", "Schmidt", "Jürgen", "Müller", "Karl", "Heinz", "Weber"});
  ASSERT_EQ(first.size(), 14u);
  const std::vector<std::string> anna = wordsOf(first[0].substr(0, first[0].find(" ruft an.")));
  ASSERT_EQ(anna.size(), 2u) << first[0];
  EXPECT_EQ(first[2], anna[1] + " sagt, sie kommt später.");
  EXPECT_EQ(first[4], "Wie geht es Frau " + anna[1] + "?");
  EXPECT_EQ(first[6], anna[0] + " bringt Kuchen mit.");
  const std::vector<std::string> juergen = wordsOf(first[8].substr(0, first[8].find(" kommt auch.")));
  ASSERT_EQ(juergen.size(), 2u) << first[8];
  EXPECT_EQ(first[8], juergen[0] + " " + juergen[1] + " kommt auch. Herr " + juergen[1] + " bringt Wein.");
  const std::vector<std::string> karl = wordsOf(first[10].substr(0, first[10].find(" fährt.")));
  ASSERT_EQ(karl.size(), 3u) << first[10];
  EXPECT_EQ(first[10], karl[0] + " " + karl[1] + " " + karl[2] + " fährt. " + karl[2] + " hat ein Auto.");
  EXPECT_EQ(first[12], "J. " + juergen[1] + " und Frau " + karl[2] + " kommen zusammen.");
  EXPECT_EQ(setup.daemon->terminate(), 0);
}


// A lone surname met before the full name lends the full name's pseudonym
// its surname, and a lone given name met first its given name: one person,
// one pseudonym, and the history goes out unchanged across a restart.
TEST(VelmoradNameForms, NameWordMetFirstKeepsItsPseudonymInTheFullName) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> first = playConversation(setup,
                                                          {
                                                              "Herr Schmidt ruft an.",
                                                              "Anna Schmidt kommt auch.",
                                                              "",  // the daemon restarts here
                                                              "Schmidt bringt Kuchen, Anna auch.",
                                                              "Petra ist neu.",
                                                              "Petra Wagner kommt mit Frau Schmidt.",
                                                              "Wagner und Anna Schmidt fahren.",
                                                          },
                                                          {"Schmidt", "Anna", "Petra", "Wagner"});
  ASSERT_EQ(first.size(), 12u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first[0], m, std::regex("Herr (\\S+) ruft an\\."))) << first[0];
  const std::string schmidt = m[1];
  ASSERT_TRUE(std::regex_match(first[2], m, std::regex("(\\S+) (\\S+) kommt auch\\."))) << first[2];
  const std::string anna = m[1];
  EXPECT_EQ(m[2], schmidt) << first[2];
  EXPECT_EQ(first[4], schmidt + " bringt Kuchen, " + anna + " auch.");
  ASSERT_TRUE(std::regex_match(first[6], m, std::regex("(\\S+) ist neu\\."))) << first[6];
  const std::string petra = m[1];
  ASSERT_TRUE(std::regex_match(first[8], m, std::regex("(\\S+) (\\S+) kommt mit Frau (\\S+)\\."))) << first[8];
  EXPECT_EQ(m[1], petra) << first[8];
  EXPECT_EQ(m[3], schmidt) << first[8];
  const std::string wagner = m[2];
  EXPECT_EQ(first[10], wagner + " und " + anna + " " + schmidt + " fahren.");
  EXPECT_EQ(setup.daemon->terminate(), 0);
}


// A lone surname met first in capitals ("HERR SCHMIDT", "DR. WEISS" with
// SS for ß) lends the full name's pseudonym its surname in the full name's
// writing; every later writing of the person, alone or whole, takes the
// matching writing of that one pseudonym, the history goes out unchanged
// across a restart, and the answers, whole and streamed, give every
// writing back as written.
TEST(VelmoradNameForms, NameWordMetFirstInCapitalsKeepsItsPseudonymInTheFullName) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> first =
      playConversation(setup,
                       {
                           "HERR SCHMIDT ruft an.",
                           "Anna Schmidt kommt auch.",
                           "",  // the daemon restarts here
                           "Schmidt bringt Kuchen, Frau Schmidt auch.",
                           "DR. WEISS schreibt.",
                           "Jürgen Weiß antwortet SCHMIDT und ANNA SCHMIDT.",
                           "JÜRGEN WEISS und Anna Schmidt fahren, Frau Weiß auch.",
                       },
                       {"Schmidt", "SCHMIDT", "Anna", "ANNA", "Jürgen", "JÜRGEN", "Weiß", "WEISS"},
                       true);
  ASSERT_EQ(first.size(), 12u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first[0], m, std::regex("HERR (\\S+) ruft an\\."))) << first[0];
  const std::string schmidt = m[1];
  ASSERT_EQ(schmidt, upperCase(schmidt));
  ASSERT_TRUE(std::regex_match(first[2], m, std::regex("(\\S+) (\\S+) kommt auch\\."))) << first[2];
  const std::string anna = std::string(m[1]) + " " + titleCase(schmidt);
  EXPECT_EQ(m[2], titleCase(schmidt)) << first[2];
  EXPECT_EQ(first[4], titleCase(schmidt) + " bringt Kuchen, Frau " + titleCase(schmidt) + " auch.");
  ASSERT_TRUE(std::regex_match(first[6], m, std::regex("DR\\. (\\S+) schreibt\\."))) << first[6];
  const std::string weiss = m[1];
  ASSERT_TRUE(std::regex_match(first[8], m, std::regex("(\\S+) (\\S+) antwortet (.+)\\."))) << first[8];
  EXPECT_EQ(m[2], titleCase(weiss)) << first[8];
  const std::string juergen = std::string(m[1]) + " " + titleCase(weiss);
  EXPECT_EQ(m[3], schmidt + " und " + upperCase(anna)) << first[8];
  EXPECT_EQ(first[10], upperCase(juergen) + " und " + anna + " fahren, Frau " + titleCase(weiss) + " auch.");
  EXPECT_EQ(setup.daemon->terminate(), 0);
}


// An honorific and surname in capitals met in the same message as the full
// name are the same person: the capitals go out as the surname word of the
// full name's pseudonym, and later turns in any writing keep it.
TEST(VelmoradNameForms, NameWordInCapitalsBesideTheFullNameTakesItsPseudonym) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> first = playConversation(setup,
                                                          {
                                                              "HERR SCHMIDT ruft an, Anna Schmidt auch.",
                                                              "Schmidt bringt Kuchen, Frau Schmidt auch.",
                                                              "",  // the daemon restarts here
                                                              "SCHMIDT und Anna kommen.",
                                                          },
                                                          {"Schmidt", "SCHMIDT", "Anna"}, true);
  ASSERT_EQ(first.size(), 6u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first[0], m, std::regex("HERR (\\S+) ruft an, (\\S+) (\\S+) auch\\.")))
      << first[0];
  const std::string anna = m[2], schmidt = m[3];
  EXPECT_EQ(m[1], upperCase(schmidt)) << first[0];
  EXPECT_EQ(first[2], schmidt + " bringt Kuchen, Frau " + schmidt + " auch.");
  EXPECT_EQ(first[4], upperCase(schmidt) + " und " + anna + " kommen.");
  EXPECT_EQ(setup.daemon->terminate(), 0);
}


// Beside the full name in other writings, nothing goes out in clear and
// every answer gives the text back as written; the lone surname in capitals
// is the full name's surname word wherever that word in capitals is the
// capitals as written.
TEST(VelmoradNameForms, NameWordBesideTheFullNameInOtherWritingsStaysProtected) {
  struct WritingCase {
    std::string text;
    std::vector<std::string> gone;
    bool oneSurname;
  };
  const std::vector<WritingCase> cases = {
      {"HERR SCHMIDT ruft an, ANNA SCHMIDT auch.", {"SCHMIDT", "ANNA"}, true},
      {"HERR MÜLLER ruft an, Jürgen Müller auch.", {"MÜLLER", "Jürgen", "Müller"}, true},
      {"HERR WEISS ruft an, JÜRGEN WEISS auch.", {"WEISS", "JÜRGEN"}, true},
      {"HERR WEISS ruft an, Jürgen Weiß auch.", {"WEISS", "Jürgen", "Weiß"}, true},
      {"HERR SCHMIDT ruft an, anna schmidt auch.", {"SCHMIDT", "schmidt", "anna"}, false},
      {"Herr Schmidt ruft an, anna schmidt auch.", {"Schmidt", "schmidt", "anna"}, false},
      {"Herr Schmidt ruft an, ANNA SCHMIDT auch.", {"Schmidt", "SCHMIDT", "ANNA"}, false},
  };
  for (const WritingCase& c : cases) {
    SCOPED_TRACE(c.text);
    NamesDaemon setup;
    ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
    const std::vector<std::string> first = playConversation(setup, {c.text}, c.gone, true);
    ASSERT_EQ(first.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first[0], m, std::regex("(HERR|Herr) (\\S+) ruft an, (\\S+) (\\S+) auch\\.")))
        << first[0];
    if (c.oneSurname) {
      EXPECT_EQ(m[2], upperCase(std::string(m[4]))) << first[0];
    }
    EXPECT_EQ(setup.daemon->terminate(), 0);
  }
}


// A full name met first in capitals with SS for ß keeps its pseudonym when
// it is met again as written in the lists, and every word of it alone, in
// any writing, takes the matching word; the answers give back ß where the
// text wrote ß and SS where it wrote SS.
TEST(VelmoradNameForms, FullNameMetFirstInCapitalsKeepsItsPseudonym) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> first = playConversation(setup,
                                                          {
                                                              "Gezeichnet: JÜRGEN WEISS",
                                                              "Jürgen Weiß kommt morgen.",
                                                              "",  // the daemon restarts here
                                                              "Herr Weiß bringt Wein, WEISS auch.",
                                                              "JÜRGEN WEISS antwortet Jürgen Weiß.",
                                                              "Grüße an Frau Weiß und Jürgen.",
                                                          },
                                                          {"Jürgen", "JÜRGEN", "Weiß", "WEISS"}, true);
  ASSERT_EQ(first.size(), 10u);
  ASSERT_TRUE(first[0].starts_with("Gezeichnet: ")) << first[0];
  const std::string pseudonym = first[0].substr(12);
  const std::vector<std::string> words = wordsOf(pseudonym);
  ASSERT_EQ(words.size(), 2u) << pseudonym;
  ASSERT_EQ(pseudonym, upperCase(pseudonym));
  const std::string given = titleCase(words[0]), surname = titleCase(words[1]);
  EXPECT_EQ(first[2], given + " " + surname + " kommt morgen.");
  EXPECT_EQ(first[4], "Herr " + surname + " bringt Wein, " + words[1] + " auch.");
  EXPECT_EQ(first[6], pseudonym + " antwortet " + given + " " + surname + ".");
  EXPECT_EQ(first[8], "Grüße an Frau " + surname + " und " + given + ".");
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

// Every occurrence of `from` in `text` written as `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A lone surname in capitals with SS beside the full name written with ß,
// in either order, goes out as the surname word of the one pseudonym in
// capitals, and each writing comes back as the user wrote it: in the same
// message, in later turns and after a restart.
TEST(VelmoradNameForms, CapitalsWithSsBesideTheNameWithSharpSComeBackAsWritten) {
  const std::vector<std::string> texts = {
      "HERR WEISS ruft an, Jürgen Weiß auch.",
      "Jürgen Weiß ruft an, HERR WEISS auch.",
      "DR. WEISS ruft an, Jürgen Weiß auch.",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    NamesDaemon setup;
    ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
    const std::vector<std::string> first = playConversation(setup,
                                                            {
                                                                text,
                                                                "WEISS schreibt, Herr Weiß antwortet.",
                                                                "",  // the daemon restarts here
                                                                "Jürgen Weiß und HERR WEISS kommen.",
                                                                "DR. WEISS fährt, Weiß auch.",
                                                            },
                                                            {"Jürgen", "Weiß", "WEISS"}, true);
    ASSERT_EQ(first.size(), 8u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first[4], m, std::regex("(\\S+) (\\S+) und HERR (\\S+) kommen\\."))) << first[4];
    const std::string juergen = m[1].str() + " " + m[2].str();
    const std::string capitals = upperCase(m[2].str());
    EXPECT_EQ(m[3], capitals) << first[4];
    EXPECT_EQ(first[0], replaced(replaced(text, "Jürgen Weiß", juergen), "WEISS", capitals));
    EXPECT_EQ(first[2], capitals + " schreibt, Herr " + m[2].str() + " antwortet.");
    EXPECT_EQ(first[6], "DR. " + capitals + " fährt, " + m[2].str() + " auch.");
    EXPECT_EQ(setup.daemon->terminate(), 0);
  }
}

// An address has one pseudonym in every writing the user gives it, in the
// same message and in later ones, written as the address is; each comes
// back as written, and the history goes out unchanged across a restart.
TEST(VelmoradNameForms, AnAddressInAnyCaseKeepsOnePseudonym) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> first =
      playConversation(setup,
                       {
                           "Mail an anna.schmidt@example.org oder ANNA.SCHMIDT@EXAMPLE.ORG.",
                           "",  // the daemon restarts here
                           "Anna.schmidt@example.org antwortet nicht.",
                           "Dann an anna.schmidt@EXAMPLE.ORG.",
                       },
                       {"anna.schmidt"}, true);
  ASSERT_EQ(first.size(), 6u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first[0], m, std::regex(R"(Mail an (\S+@\S+) oder (\S+@\S+)\.)"))) << first[0];
  const std::string pseudonym = m[1];
  EXPECT_EQ(m[2].str(), upperCase(pseudonym));
  const std::string local = pseudonym.substr(0, pseudonym.find('@'));
  const std::string domain = pseudonym.substr(pseudonym.find('@'));
  EXPECT_EQ(first[2], upperCase(local.substr(0, 1)) + local.substr(1) + domain + " antwortet nicht.");
  EXPECT_EQ(first[4], "Dann an " + local + upperCase(domain) + ".");
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

}  // namespace velmorad_one_pseudonym_test
}  // namespace velmora
