#include "detect/realistic_surrogate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "detect/letter_case.h"
#include "detect/lexicon.h"
#include "detect/surrogate.h"
#include "detect/tests/test_surrogate_secret.h"
#include "detect/text_split.h"
#include "detect/vault.h"

namespace velmora {
namespace realistic_surrogate_test {

using detect_test::testSurrogateSecret;

bool isAscii(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

void pair(Vault& vault, const std::string& original, const std::string& pseudonym) {
  vault.insert(original, pseudonym);
}

TEST(RealisticSurrogate, Acceptability) {
  Vault vault;
  pair(vault, "Greta Berger", "Lena Vogt");
  struct {
    const char* candidate;
    const char* value;
    const char* text;
    UsedSurrogates used;
    bool acceptable;
  } cases[] = {
      {"Jonas", "Lukas", "Hallo Lukas", {}, true},
      {"", "Lukas", "", {}, false},
      {"LUKAS", "Lukas", "", {}, false},        // the value in another case
      {"Jonas", "Lukas", "Jonasson", {}, false},  // in the text, also inside a word
      {"Jonas", "Lukas", "", {"Jonas"}, false},
      {"Jonas", "Lukas", "", {"Jo"}, false},      // contains a used replacement
      {"Jonas", "Lukas", "", {"Jonas Weber"}, false},
      {"Jonas", "Lukas", "", {""}, false},
      {"Lena Vogt", "Lukas", "", {}, false},  // the pseudonym of another value
      {"Lena", "Lukas", "", {}, false},        // part of a pseudonym
      {"Lena Vogtland", "Lukas", "", {}, false},
      {"Greta Berger Hof", "Lukas", "", {}, false},  // contains a protected value
      {"Lena Vogt", "Greta Berger", "", {}, false},  // its own pseudonym still contains itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAcceptableSurrogate(c.candidate, c.value, c.text, c.used, &vault), c.acceptable)
        << c.candidate << " for " << c.value;
  }
  EXPECT_TRUE(isAcceptableSurrogate("Jonas", "Lukas", "", {}, nullptr));
}

// The clash test of the used replacements, against its plain definition:
// texts over a few letters (and one two-byte character) overlap often.
TEST(RealisticSurrogate, UsedReplacementsClashAsTheirDefinitionSays) {
  const auto plainClash = [](std::string_view candidate, const std::vector<std::string>& used) {
    return std::any_of(used.begin(), used.end(), [&](const std::string& u) {
      return u.empty() || candidate.find(u) != std::string_view::npos || u.find(candidate) != std::string::npos;
    });
  };
  const std::string_view letters[] = {"a", "b", "A", "\xC3\xB6", " "};
  uint32_t state = 12345;
  const auto next = [&](uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % bound;
  };
  const auto word = [&](size_t most) {
    std::string w;
    for (size_t k = next(static_cast<uint32_t>(most) + 1); k > 0; --k) w += letters[next(5)];
    return w;
  };
  for (int round = 0; round < 40; ++round) {
    UsedSurrogates used;
    std::vector<std::string> list;
    for (int k = 0; k < 12; ++k) {
      // Now and then an empty replacement, which clashes with everything.
      std::string value = round % 10 == 9 && k == 6 ? std::string() : word(5);
      used.add(value);
      list.push_back(std::move(value));
      for (int c = 0; c < 30; ++c) {
        const std::string candidate = word(7);
        ASSERT_EQ(used.clashesWith(candidate), plainClash(candidate, list)) << "'" << candidate << "'";
      }
    }
  }
  // Hundreds of longer replacements in one detection, as its index grows.
  UsedSurrogates many;
  std::vector<std::string> manyList;
  for (int k = 0; k < 1500; ++k) {
    std::string value = word(12) + "x";
    many.add(value);
    manyList.push_back(std::move(value));
    if (k % 100 != 99) continue;
    for (int c = 0; c < 200; ++c) {
      const std::string& used = manyList[next(static_cast<uint32_t>(k))];
      const std::string candidate = c % 2 == 0 ? word(14) : used.substr(std::min<size_t>(next(3), used.size()));
      ASSERT_EQ(many.clashesWith(candidate), plainClash(candidate, manyList)) << "'" << candidate << "'";
    }
  }
  EXPECT_FALSE(UsedSurrogates().clashesWith(""));
  EXPECT_TRUE(UsedSurrogates({"Jo"}).clashesWith(""));
}

// A name found in the same text clashes with a candidate that holds it or
// lies inside it, whatever the letter case.
TEST(RealisticSurrogate, CandidatesClashWithFindsInAnyLetterCase) {
  UsedSurrogates used;
  used.addFind("Capizzi");
  used.addFind("M\xC3\xBCller");
  used.addFind("Wei\xC3\x9F");
  struct Case { const char* candidate; bool clash; };
  const Case cases[] = {
      {"Pizzi", true}, {"PIZZI", true}, {"capizzi", true}, {"Capizzio", true},
      {"Riethm\xC3\xBCller", true}, {"Pizza", false}, {"Mueller", false},
      {"Weiss", true}, {"Weissnat", true}, {"Weise", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(used.clashesWith(c.candidate), c.clash);
  }
}

// Thousands of distinct names in one detection each get a replacement of
// their own that neither holds nor lies inside another.
TEST(RealisticSurrogate, ThousandsOfNamesNeverShareOrNestReplacements) {
  Vault vault;
  const std::string text = "Ein Text ohne die Namen.";
  SurrogateChoices choices(testSurrogateSecret(), text, &vault);
  const auto given = givenNameLexicon();
  const auto surnames = surnameLexicon();
  std::vector<std::string> chosen;
  for (size_t k = 0; k < 3000; ++k) {
    const std::string value = std::string(given[k * 7 % given.size()].text) + " " +
                              std::string(surnames[k * 13 % surnames.size()].text) + std::to_string(k);
    chosen.push_back(choices.surrogateFor("PERSON", value));
  }
  std::vector<std::string> sorted = chosen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // Each realistic one against all chosen before it.
  size_t realistic = 0;
  for (size_t k = 0; k < chosen.size(); ++k) {
    if (chosen[k].find(' ') == std::string::npos) continue;
    ++realistic;
    for (size_t j = 0; j < k; ++j) {
      ASSERT_EQ(chosen[j].find(chosen[k]), std::string::npos) << chosen[k] << " in " << chosen[j];
      ASSERT_EQ(chosen[k].find(chosen[j]), std::string::npos) << chosen[j] << " in " << chosen[k];
    }
  }
  EXPECT_GT(realistic, 1000u);
}

// A long list of people, many sharing a given name or a surname, in one
// detection and then in the next beside the map the first one filled: a
// word of a replacement stands for one word of a name only, and is no word
// of any name of the list, so that each word written alone comes back as
// its own person's.
TEST(RealisticSurrogate, EachWordOfTheReplacementsStandsForOneWordOfOneName) {
  const SurrogatePools& pools = buildSurrogatePools();
  std::vector<std::string> names;
  for (size_t k = 0; k < 1200; ++k) {
    names.push_back(std::string(pools.givenNames[k % 400 * 5 % pools.givenNames.size()]->text) + " " +
                    std::string(pools.surnames[k % 500 * 3 % pools.surnames.size()]->text));
  }
  // The words of the names met so far.
  std::set<std::string> originalWords;
  std::map<std::string, std::string> standsFor;
  const auto expectOneForOne = [&](const std::string& name, const std::string& replacement) {
    const std::vector<std::string_view> words = splitAt(name, ' ');
    const std::vector<std::string_view> standIns = splitAt(replacement, ' ');
    ASSERT_EQ(standIns.size(), words.size()) << name << ": " << replacement;
    for (size_t w = 0; w < words.size(); ++w) {
      const std::string word = lowerCase(standIns[w]);
      EXPECT_FALSE(originalWords.contains(word)) << name << ": " << replacement;
      const auto [held, fresh] = standsFor.emplace(word, words[w]);
      EXPECT_TRUE(fresh || held->second == words[w]) << standIns[w] << " for " << held->second << " and " << words[w];
    }
  };
  Vault vault;
  const size_t half = names.size() / 2;
  for (const auto& [from, to] : {std::pair<size_t, size_t>{0, half}, {half, names.size()}}) {
    std::string text;
    for (size_t k = from; k < to; ++k) {
      text += names[k] + "\n";
      for (const std::string_view word : splitAt(names[k], ' ')) originalWords.insert(lowerCase(word));
    }
    SurrogateChoices choices(testSurrogateSecret(), text, &vault);
    for (size_t k = from; k < to; ++k) {
      SCOPED_TRACE(names[k]);
      const std::string replacement = choices.surrogateFor("PERSON", names[k]);
      expectOneForOne(names[k], replacement);
      vault.insert(names[k], replacement, true);
    }
  }
  // The map's words hold for a draw without the list's text too.
  for (size_t k = 0; k < 50; ++k) {
    const std::string name = std::string(pools.givenNames[(k * 13 + 7) % pools.givenNames.size()]->text) + " " +
                             std::string(pools.surnames[(k * 17 + 11) % pools.surnames.size()]->text);
    if (vault.pseudonymFor(name) || originalWords.contains(lowerCase(name.substr(0, name.find(' ')))) ||
        originalWords.contains(lowerCase(name.substr(name.find(' ') + 1)))) {
      continue;
    }
    SCOPED_TRACE(name);
    const std::string replacement = pickFromPool(testSurrogateSecret(), SurrogateKind::FullName, name, 0, &vault, "", {});
    if (replacement.find(' ') == std::string::npos) continue;
    for (const std::string_view word : splitAt(replacement, ' ')) {
      EXPECT_FALSE(vault.isPseudonymWordOfAnother(word, "")) << replacement;
      EXPECT_FALSE(vault.isWordOfAnOriginalName(word)) << replacement;
    }
  }
}

// No word of a full name's replacement gives a word with ß away in the
// writing capitals give it ("Weissnat" for Weiß shows "WEISS").
TEST(RealisticSurrogate, FullNamesWithSharpSGetNoReplacementHoldingItWithSs) {
  Vault vault;
  const SurrogatePools& pools = buildSurrogatePools();
  const std::pair<const char*, const char*> surnames[] = {
      {"Wei\xC3\x9F", "weiss"}, {"Gro\xC3\x9F", "gross"}, {"Preu\xC3\x9F", "preuss"},
      {"Vo\xC3\x9F", "voss"},   {"Ru\xC3\x9F", "russ"},
  };
  for (const auto& [surname, withSs] : surnames) {
    for (const LexiconEntry* e : pools.givenNames) {
      const std::string value = std::string(e->text) + " " + surname;
      const std::string r = pickFromPool(testSurrogateSecret(), SurrogateKind::FullName, value, 0, &vault, "", {});
      ASSERT_FALSE(r.empty()) << value;
      EXPECT_EQ(lower(r).find(withSs), std::string::npos) << value << ": " << r;
    }
  }
}

TEST(RealisticSurrogate, NeverTheValueItselfAndAlwaysTheSame) {
  Vault vault;
  const SurrogatePools& pools = buildSurrogatePools();
  for (const LexiconEntry* e : pools.givenNames) {
    const std::string r = pickFromPool(testSurrogateSecret(), SurrogateKind::GivenName, e->text, 0, &vault, "", {});
    ASSERT_FALSE(r.empty());
    EXPECT_NE(lower(r), lower(e->text));
    EXPECT_EQ(r, pickFromPool(testSurrogateSecret(), SurrogateKind::GivenName, e->text, 0, &vault, "", {}));
  }
  for (const LexiconEntry* e : pools.cities) {
    const std::string r = pickFromPool(testSurrogateSecret(), SurrogateKind::City, e->text, 0, &vault, "", {});
    EXPECT_NE(r, e->text);
    // The strict pass keeps the script of the value.
    EXPECT_EQ(isAscii(r), isAscii(e->text)) << e->text;
  }
}

TEST(RealisticSurrogate, SkipsWhatTheTextTheUsedListOrTheMapAlreadyHold) {
  Vault vault;
  const std::string first = pickFromPool(testSurrogateSecret(), SurrogateKind::Surname, "Weber", 0, &vault, "", {});
  ASSERT_FALSE(first.empty());

  const std::string inText = "Sehr geehrte " + first + "s,";
  const std::string second =
      pickFromPool(testSurrogateSecret(), SurrogateKind::Surname, "Weber", 0, &vault, inText, {});
  EXPECT_NE(second, first);
  EXPECT_EQ(inText.find(second), std::string::npos);

  const std::string third =
      pickFromPool(testSurrogateSecret(), SurrogateKind::Surname, "Weber", 0, &vault, "", {first});
  EXPECT_NE(third, first);

  pair(vault, "Fischer", first);
  EXPECT_NE(pickFromPool(testSurrogateSecret(), SurrogateKind::Surname, "Weber", 0, &vault, "", {}), first);
  // Every pair of the map keeps its pseudonym to itself, even from its own
  // value: the pair's pseudonym contains the candidate.
  EXPECT_NE(pickFromPool(testSurrogateSecret(), SurrogateKind::Surname, "Fischer", 0, &vault, "", {}), first);
}

TEST(RealisticSurrogate, StrictPassHonoursLanguageAndScriptRelaxedPassDoesNot) {
  Vault vault;
  const std::string japanese =
      pickFromPool(testSurrogateSecret(), SurrogateKind::GivenName, "Greta", kLanguageJapanese, &vault, "", {});
  const LexiconEntry* entry = findLexiconEntry(givenNameLexicon(), japanese);
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry->languages & kLanguageJapanese, 0);

  // No British city has a non-ASCII name, so only the relaxed pass finds one.
  const std::string relaxed =
      pickFromPool(testSurrogateSecret(), SurrogateKind::City, "Köln", kLanguageBritish, &vault, "", {});
  ASSERT_FALSE(relaxed.empty());
  const LexiconEntry* city = findLexiconEntry(placeLexicon(), relaxed);
  ASSERT_NE(city, nullptr);
  EXPECT_FALSE(isAscii(relaxed) && (city->languages & kLanguageBritish) != 0);

  const std::string script =
      pickFromPool(testSurrogateSecret(), SurrogateKind::JapaneseScriptCity, "Tokyo", 0, &vault, "", {});
  ASSERT_NE(findLexiconEntry(placeLexicon(), script), nullptr);
  EXPECT_NE(findLexiconEntry(placeLexicon(), script)->flags & kFlagJapaneseScript, 0);
}

TEST(RealisticSurrogate, FullNames) {
  Vault vault;
  const std::string full =
      pickFromPool(testSurrogateSecret(), SurrogateKind::FullName, "Hans Schmidt", 0, &vault, "", {});
  const size_t space = full.find(' ');
  ASSERT_NE(space, std::string::npos);
  const std::string given = full.substr(0, space);
  const std::string surname = full.substr(space + 1);
  EXPECT_NE(findLexiconEntry(givenNameLexicon(), given), nullptr);
  EXPECT_NE(findLexiconEntry(surnameLexicon(), surname), nullptr);

  // Neither part may stand alone in the text.
  const std::string text = "Hans Schmidt und " + given + " und " + surname;
  const std::string other =
      pickFromPool(testSurrogateSecret(), SurrogateKind::FullName, "Hans Schmidt", 0, &vault, text, {});
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(text.find(other.substr(0, other.find(' '))), std::string::npos);
  EXPECT_EQ(text.find(other.substr(other.find(' ') + 1)), std::string::npos);

  // The first attempts keep the languages asked for (a value whose first
  // attempts find such a pair under the test secret).
  const std::string italian =
      pickFromPool(testSurrogateSecret(), SurrogateKind::FullName, "Marco Rossi", kLanguageItalian, &vault, "", {});
  const LexiconEntry* g = findLexiconEntry(givenNameLexicon(), italian.substr(0, italian.find(' ')));
  const LexiconEntry* s = findLexiconEntry(surnameLexicon(), italian.substr(italian.find(' ') + 1));
  ASSERT_TRUE(g != nullptr && s != nullptr);
  EXPECT_NE(g->languages & kLanguageItalian, 0);
  EXPECT_NE(s->languages & kLanguageItalian, 0);
}

// A word of parts joined by hyphens gets a replacement word of as many
// parts, each a lexicon name of the word's kind that is no part of the
// name in any letter case; a name's word the map knows alone as a person's
// name lends its pseudonym, and a word not a person's name does not.
TEST(RealisticSurrogate, HyphenatedWordsAndLentWords) {
  Vault vault;
  const auto parts = [](const std::string& word) {
    const std::vector<std::string_view> pieces = splitAt(word, '-');
    return std::vector<std::string>(pieces.begin(), pieces.end());
  };
  const auto expectParts = [&](const std::string& word, size_t count, std::span<const LexiconEntry> lexicon,
                               const std::string& value) {
    SCOPED_TRACE(word);
    const std::vector<std::string> got = parts(word);
    ASSERT_EQ(got.size(), count);
    for (const std::string& part : got) {
      EXPECT_NE(findLexiconEntry(lexicon, part), nullptr) << part;
      EXPECT_EQ(lowerCase(value).find(lowerCase(part)), std::string::npos) << part;
    }
  };
  const std::string value = "Hans-Peter-Karl Schmidt-Weber";
  const std::string full = pickFromPool(testSurrogateSecret(), SurrogateKind::FullName, value, 0, &vault, value, {});
  const size_t space = full.find(' ');
  ASSERT_NE(space, std::string::npos) << full;
  expectParts(full.substr(0, space), 3, givenNameLexicon(), value);
  expectParts(full.substr(space + 1), 2, surnameLexicon(), value);
  const std::string surname =
      pickFromPool(testSurrogateSecret(), SurrogateKind::Surname, "Schmidt-Weber", 0, &vault, "Schmidt-Weber", {});
  expectParts(surname, 2, surnameLexicon(), "Schmidt-Weber");
  const std::string given =
      pickFromPool(testSurrogateSecret(), SurrogateKind::GivenName, "Anna-Lena", 0, &vault, "Anna-Lena", {});
  expectParts(given, 2, givenNameLexicon(), "Anna-Lena");

  vault.insert("Schmidt-Weber", surname, true);
  vault.insert("Anna", "Giulia", true);
  vault.insert("Berlin", "Rastatt");
  EXPECT_EQ(pickFromPool(testSurrogateSecret(), SurrogateKind::FullName, "Anna Schmidt-Weber", 0, &vault, "", {}),
            "Giulia " + surname);
  const std::string lentGiven =
      pickFromPool(testSurrogateSecret(), SurrogateKind::FullName, "Anna Becker", 0, &vault, "", {});
  EXPECT_TRUE(lentGiven.starts_with("Giulia ")) << lentGiven;
  EXPECT_FALSE(
      pickFromPool(testSurrogateSecret(), SurrogateKind::FullName, "Hans Berlin", 0, &vault, "", {}).ends_with(
          " Rastatt"));
}

TEST(RealisticSurrogate, TextIndexAnswersAsASearchOfTheText) {
  std::string text(100000, ' ');
  text.replace(10, 7, "McGreta");
  text.replace(50000, 6, "K\xC3\xB6ln!");
  text.replace(text.size() - 5, 5, "Ende.");
  const TextOccurrences index(text);
  for (const char* needle : {"Greta", "McGreta", "Greta ", "K\xC3\xB6ln", "\xC3\xB6ln", "Ende.", "Ende. ", "Gretaa",
                             "reta", "e", "E", "", "Z", "Zz", "Anna"}) {
    EXPECT_EQ(index.contains(needle), text.find(needle) != std::string::npos) << needle;
  }

  // Through the index, a long text rules out the same replacements.
  Vault vault;
  const std::string first = pickFromPool(testSurrogateSecret(), SurrogateKind::GivenName, "Greta", 0, &vault, "", {});
  const std::string longText = std::string(70000, '.') + " x" + first + "x";
  const TextOccurrences longIndex(longText);
  EXPECT_NE(pickFromPool(testSurrogateSecret(), SurrogateKind::GivenName, "Greta", 0, &vault, longText, {}, &longIndex),
            first);
  EXPECT_EQ(pickFromPool(testSurrogateSecret(), SurrogateKind::GivenName, "Greta", 0, &vault, longText, {}, &longIndex),
            pickFromPool(testSurrogateSecret(), SurrogateKind::GivenName, "Greta", 0, &vault, longText, {}));
}

// A long text that holds many lexicon words: every kind of choice made
// through the index, whose answers per lexicon entry are remembered, is the
// choice made by searches of the text, asked again and after the index was
// filled with another text.
TEST(RealisticSurrogate, RememberedAnswersOfTheIndexChooseAsSearchesDo) {
  const SurrogatePools& pools = buildSurrogatePools();
  const auto textWith = [&](size_t every) {
    std::string text(70000, '.');
    for (size_t k = 0; k < pools.givenNames.size(); k += every) text += " " + std::string(pools.givenNames[k]->text);
    for (size_t k = 1; k < pools.surnames.size(); k += every) text += " " + std::string(pools.surnames[k]->text);
    for (size_t k = 2; k < pools.cities.size(); k += every) text += " " + std::string(pools.cities[k]->text);
    return text;
  };
  const std::string first = textWith(2);
  const std::string second = textWith(3);
  TextOccurrences index(first);
  for (const std::string* text : {&first, &first, &second}) {
    if (text == &second) index.index(second);
    for (int k = 0; k < 200; ++k) {
      const std::string value = "Val" + std::to_string(k) + (k % 2 == 0 ? " Name" : "");
      for (const SurrogateKind kind : {SurrogateKind::GivenName, SurrogateKind::Surname, SurrogateKind::FullName,
                                       SurrogateKind::City}) {
        SCOPED_TRACE(value);
        ASSERT_EQ(pickFromPool(testSurrogateSecret(), kind, value, 0, nullptr, *text, {}, &index),
                  pickFromPool(testSurrogateSecret(), kind, value, 0, nullptr, *text, {}));
      }
    }
  }
}

TEST(RealisticSurrogate, ByEntityType) {
  Vault vault;
  const std::string person = realisticSurrogate(testSurrogateSecret(), "PERSON", "Smith Jones", &vault, "", {});
  EXPECT_NE(person.find(' '), std::string::npos);
  const std::string city = realisticSurrogate(testSurrogateSecret(), "CITY", "Köln", &vault, "", {});
  ASSERT_NE(findLexiconEntry(placeLexicon(), city), nullptr);
  EXPECT_NE(findLexiconEntry(placeLexicon(), city)->flags & kFlagJapaneseScript, 0);
  const std::string ascii = realisticSurrogate(testSurrogateSecret(), "CITY", "Leipzig", &vault, "", {});
  EXPECT_TRUE(isAscii(ascii));
  EXPECT_EQ(realisticSurrogate(testSurrogateSecret(), "ORG", "Acme", &vault, "", {}), "");
  EXPECT_EQ(realisticSurrogate(testSurrogateSecret(), "PERSON", "", &vault, "", {}), "");
  // A known surname gets a surname, an unknown word a given name.
  EXPECT_NE(findLexiconEntry(surnameLexicon(),
                             realisticSurrogate(testSurrogateSecret(), "PERSON", "Schmidt", &vault, "", {})),
            nullptr);
  EXPECT_NE(findLexiconEntry(givenNameLexicon(),
                             realisticSurrogate(testSurrogateSecret(), "PERSON", "Qwertz", &vault, "", {})),
            nullptr);
}

// Within one detection: a value found again keeps its replacement, two
// values never share one, and other types keep the coded form.
TEST(RealisticSurrogate, ChoicesOfOneDetection) {
  Vault vault;
  const std::string text = "Greta met Hans, then Greta met Hans in Köln.";
  SurrogateChoices choices(testSurrogateSecret(), text, &vault);
  const std::string greta = choices.surrogateFor("PERSON", "Greta");
  const std::string hans = choices.surrogateFor("PERSON", "Hans");
  EXPECT_EQ(greta, realisticSurrogate(testSurrogateSecret(), "PERSON", "Greta", &vault, text, {}));
  EXPECT_EQ(hans, realisticSurrogate(testSurrogateSecret(), "PERSON", "Hans", &vault, text, {greta}));
  EXPECT_NE(greta, hans);
  EXPECT_EQ(choices.surrogateFor("PERSON", "Greta"), greta);
  EXPECT_NE(findLexiconEntry(placeLexicon(), choices.surrogateFor("CITY", "Köln")), nullptr);
  EXPECT_EQ(choices.surrogateFor("ORG", "Greta"), makeSurrogate(testSurrogateSecret(), "ORG", "Greta"));
}

// Another installation's secret chooses other names for the same values;
// the same secret, in another process, the same ones.
TEST(PickFromPool, TheChoiceDependsOnTheSecret) {
  SurrogateSecret::Bytes bytes{};
  bytes.fill(7);
  const SurrogateSecret same(bytes);
  const SurrogateSecret again(bytes);
  bytes.fill(8);
  const SurrogateSecret other(bytes);
  struct Case {
    SurrogateKind kind;
    const char* value;
  };
  const Case cases[] = {{SurrogateKind::FullName, "Hans Schmidt"}, {SurrogateKind::FullName, "Jane Doe"},
                        {SurrogateKind::GivenName, "Greta"},       {SurrogateKind::Surname, "Weber"},
                        {SurrogateKind::City, "Leipzig"},          {SurrogateKind::City, "Bremen"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string chosen = pickFromPool(same, c.kind, c.value, 0, nullptr, "", {});
    ASSERT_FALSE(chosen.empty());
    EXPECT_EQ(chosen, pickFromPool(again, c.kind, c.value, 0, nullptr, "", {}));
    EXPECT_NE(chosen, pickFromPool(other, c.kind, c.value, 0, nullptr, "", {}));
  }
}

}  // namespace
}  // namespace velmora
