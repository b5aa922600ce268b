#include "detect/vault.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "detect/letter_case.h"
#include "detect/source_text.h"

namespace velmora {
namespace vault_test {

// Two pairs loaded as the vault store loads them, so reuse covers inserted pairs.
Vault storedVault() {
  Vault vault;
  vault.insert("Ruth", "user000123");
  vault.insert("Carol", "Dana");
  return vault;
}

TEST(Vault, AssignPseudonymRules) {
  struct Case {
    const char* name;
    std::string original;
    std::string candidate;
    std::string source;
    RejectReason reason;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"reuse ignores the candidate", "Ruth", "Dana", "", RejectReason::None, "user000123"},
      {"fresh candidate", "Eve", "Mallory", "ask Eve", RejectReason::None, "Mallory"},
      {"ascii case only", "John Smith", "JOHN SMITH", "", RejectReason::IdenticalToOriginal, std::nullopt},
      {"exact copy", "Eve", "Eve", "", RejectReason::IdenticalToOriginal, std::nullopt},
      {"non-ascii case is not folded", "\xC3\x96laf", "\xC3\xB6laf", "", RejectReason::None, "\xC3\xB6laf"},
      {"identical wins over taken", "DANA", "Dana", "", RejectReason::IdenticalToOriginal, std::nullopt},
      {"taken", "Eve", "Dana", "", RejectReason::PseudonymAlreadyTaken, std::nullopt},
      {"taken wins over source", "Eve", "Dana", "Dana met Eve", RejectReason::PseudonymAlreadyTaken, std::nullopt},
      {"in source text", "Eve", "Mallory", "Eve told Mallory", RejectReason::OccursInSourceText, std::nullopt},
      {"source match is case-sensitive", "Eve", "Mallory", "eve told mallory", RejectReason::None, "Mallory"},
      {"inside a stored pseudonym", "Eve", "user00012", "", RejectReason::SubstringOfAnother, std::nullopt},
      {"holds a stored pseudonym", "Eve", "user0001234", "", RejectReason::SubstringOfAnother, std::nullopt},
      {"holds a stored original", "Eve", "Ruthven", "", RejectReason::ContainsAKnownOriginal, std::nullopt},
      {"own original not yet stored", "Bob", "Bobby", "Bob was here", RejectReason::None, "Bobby"},
      {"empty original", "", "Mallory", "", RejectReason::Empty, std::nullopt},
      {"empty candidate before lookup", "Ruth", "", "", RejectReason::Empty, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault withReason = storedVault();
    Vault withoutReason = storedVault();
    RejectReason reason = RejectReason::SubstringOfAnother;  // must be reset by the call
    const auto result = withReason.assignPseudonym(c.original, c.candidate, c.source, &reason);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(withoutReason.assignPseudonym(c.original, c.candidate, c.source, nullptr), c.result);

    const bool refused = c.reason != RejectReason::None;
    const bool reuse = !refused && c.original == "Ruth";
    for (const Vault* vault : {&withReason, &withoutReason}) {
      EXPECT_EQ(vault->rejected, refused ? 1u : 0u);
      EXPECT_EQ(vault->reused, reuse ? 1u : 0u);
      EXPECT_EQ(vault->assigned, !refused && !reuse ? 1u : 0u);
      std::map<std::string, uint64_t, std::less<>> rejections;
      if (refused) rejections[std::string(rejectReasonName(c.reason))] = 1;
      EXPECT_EQ(vault->rejections, rejections);
      if (!refused) {
        EXPECT_EQ(vault->pseudonymFor(c.original), c.result);
        EXPECT_EQ(vault->originalFor(*c.result), c.original);
        EXPECT_EQ(vault->byOriginal.size(), vault->byPseudonym.size());
      } else {
        EXPECT_EQ(vault->byOriginal.size(), 2u);
        EXPECT_EQ(vault->byPseudonym.size(), 2u);
      }
    }
  }
}

TEST(Vault, AcceptedPairIsAnsweredFromTheMapAfterwards) {
  Vault vault;
  EXPECT_EQ(vault.assignPseudonym("Bob", "Bobby", "", nullptr), "Bobby");
  RejectReason reason = RejectReason::Empty;
  EXPECT_EQ(vault.assignPseudonym("Bob", "Bob", "Bob", &reason), "Bobby");
  EXPECT_EQ(reason, RejectReason::None);
  EXPECT_EQ(vault.assigned, 1u);
  EXPECT_EQ(vault.reused, 1u);
  // The new pair now takes part in the rules for later values.
  EXPECT_EQ(vault.assignPseudonym("Rob", "Bobbyann", "", &reason), std::nullopt);
  EXPECT_EQ(reason, RejectReason::SubstringOfAnother);
}

TEST(Vault, RejectionsCountedPerReason) {
  Vault vault = storedVault();
  for (const char* original : {"Eve", "Frank", "Grace"}) {
    EXPECT_EQ(vault.assignPseudonym(original, "Dana", "", nullptr), std::nullopt);
  }
  EXPECT_EQ(vault.assignPseudonym("Heidi", "", "", nullptr), std::nullopt);
  EXPECT_EQ(vault.rejected, 4u);
  const std::map<std::string, uint64_t, std::less<>> expected{{"empty", 1}, {"pseudonym_already_taken", 3}};
  EXPECT_EQ(vault.rejections, expected);
  EXPECT_EQ(vault.assigned, 0u);
  EXPECT_EQ(vault.reused, 0u);
}

TEST(Vault, ListsInByteOrder) {
  Vault vault;
  EXPECT_TRUE(vault.pseudonyms().empty());
  EXPECT_EQ(vault.assignPseudonym("b", "C", "", nullptr), "C");
  EXPECT_EQ(vault.assignPseudonym("a", "D", "", nullptr), "D");
  EXPECT_EQ(vault.assignPseudonym("Z", "\xC3\xA9", "", nullptr), "\xC3\xA9");
  EXPECT_EQ(vault.pseudonyms(), (std::vector<std::string>{"C", "D", "\xC3\xA9"}));
  std::vector<std::string> originals;
  for (const auto& [original, pseudonym] : vault.byOriginal) originals.push_back(original);
  EXPECT_EQ(originals, (std::vector<std::string>{"Z", "a", "b"}));
}

TEST(Vault, InsertStoresWithoutChecksOrCounting) {
  Vault vault;
  vault.insert("", "P");
  vault.insert("O", "");
  EXPECT_TRUE(vault.byOriginal.empty());
  EXPECT_TRUE(vault.byPseudonym.empty());

  vault.insert("Ann", "ann");  // a pair assignPseudonym would refuse
  vault.insert("Ann", "Beth");
  EXPECT_EQ(vault.pseudonymFor("Ann"), "Beth");
  EXPECT_EQ(vault.originalFor("Beth"), "Ann");
  EXPECT_EQ(vault.originalFor("ann"), std::nullopt);  // the old pseudonym no longer finds it
  EXPECT_EQ(vault.pseudonymFor("Anna"), std::nullopt);
  EXPECT_EQ(vault.originalFor("Bet"), std::nullopt);
  EXPECT_EQ(vault.assigned + vault.reused + vault.rejected, 0u);
  EXPECT_TRUE(vault.rejections.empty());

  vault = Vault{};
  EXPECT_TRUE(vault.byOriginal.empty());
  EXPECT_TRUE(vault.byPseudonym.empty());
}

// The rules as they read, one pass over the pairs per candidate.
RejectReason expectedReason(const Vault& vault, const std::string& original, const std::string& candidate,
                            const std::string& source) {
  if (vault.byOriginal.contains(original)) return RejectReason::None;
  if (lowercaseCopy(candidate) == lowercaseCopy(original)) return RejectReason::IdenticalToOriginal;
  if (vault.byPseudonym.contains(candidate)) return RejectReason::PseudonymAlreadyTaken;
  if (source.find(candidate) != std::string::npos) return RejectReason::OccursInSourceText;
  for (const auto& [pseudonym, stored] : vault.byPseudonym) {
    if (pseudonym.find(candidate) != std::string::npos || candidate.find(pseudonym) != std::string::npos) {
      return RejectReason::SubstringOfAnother;
    }
  }
  // Originals in any letter case, either way round.
  for (const auto& [stored, pseudonym] : vault.byOriginal) {
    if (lowerCase(candidate).find(lowerCase(stored)) != std::string::npos) return RejectReason::ContainsAKnownOriginal;
  }
  for (const auto& [stored, pseudonym] : vault.byOriginal) {
    if (lowerCase(stored).find(lowerCase(candidate)) != std::string::npos) return RejectReason::SubstringOfAnother;
  }
  return RejectReason::None;
}

// Short strings over three letters make every rule fire often; the map grows
// well past the size at which candidates are checked through an index, and
// pairs loaded with insert count as well as assigned ones.
TEST(Vault, LargeMapsRefuseExactlyWhatTheRulesRefuse) {
  std::mt19937 random(11);
  auto word = [&](size_t min, size_t max) {
    std::string text(std::uniform_int_distribution<size_t>(min, max)(random), 'a');
    for (char& c : text) c = static_cast<char>('a' + std::uniform_int_distribution<int>(0, 2)(random));
    return text;
  };
  Vault vault;
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    const std::string original = "o" + word(1, 7);
    const std::string candidate = word(2, 9);
    const std::string source = word(0, 12);
    if (round % 10 == 0) {
      vault.insert("o" + word(1, 7), word(4, 9));
      continue;
    }
    const RejectReason expected = expectedReason(vault, original, candidate, source);
    const bool existed = vault.byOriginal.contains(original);
    RejectReason reason = RejectReason::Empty;
    const auto result = vault.assignPseudonym(original, candidate, source, &reason);
    ASSERT_EQ(reason, expected);
    ASSERT_EQ(result.has_value(), existed || expected == RejectReason::None);
  }
  EXPECT_GT(vault.byOriginal.size(), 64u);

  // A copy, and a move of it, keep refusing once the map they came from is
  // gone: the index looks into the strings of its own map.
  const std::string taken = vault.byOriginal.begin()->second;
  Vault copy;
  {
    const Vault gone = std::move(vault);
    copy = gone;
  }
  Vault moved = std::move(copy);
  RejectReason reason = RejectReason::None;
  EXPECT_FALSE(moved.assignPseudonym("a new one", "x" + taken + "x", "", &reason));
  EXPECT_EQ(reason, RejectReason::SubstringOfAnother);
  EXPECT_TRUE(moved.overlapsAPseudonym(taken.substr(1)));
  EXPECT_TRUE(moved.containsAnOriginal("x" + moved.byOriginal.begin()->first));
}

// Candidates named up front are looked for in one pass over the text; the
// answers must be those of a search per candidate, for candidates that share
// their first bytes, lie inside one another, run to the text's end, are named
// twice or are empty, and for ones asked about without being named, few or
// many of one length.
TEST(Vault, SourceTextAnswersAsASearchPerCandidateDoes) {
  // Lower-case letters are searched for; candidates that begin with a
  // capital are looked up where names begin, in short buckets and long ones.
  for (const std::string_view alphabet : {std::string_view("abc"), std::string_view("AAbcBC")}) {
    SCOPED_TRACE(alphabet);
    std::mt19937 random(17);
    const auto word = [&](size_t length) {
      std::string text(length, ' ');
      for (char& c : text) c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
      return text;
    };
    const std::string text = word(size_t{1} << 16);
    std::vector<std::string> named;
    for (int k = 0; k < 300; ++k) named.push_back(word(std::uniform_int_distribution<size_t>(4, 14)(random)));
    named.push_back("");
    named.push_back(text.substr(text.size() - 9));
    named.push_back(text.substr(100, 12));
    named.push_back(text.substr(100, 10));
    named.push_back(named.front());
    const std::vector<std::string_view> views(named.begin(), named.end());
    const SourceText source(text, views);
    std::vector<std::string> asked = named;
    for (int k = 0; k < 50; ++k) asked.push_back(word(std::uniform_int_distribution<size_t>(4, 14)(random)));
    // Many unnamed ones of one length: the text's windows of that length get
    // hashed, and must still answer exactly.
    for (int k = 0; k < 60; ++k) {
      asked.push_back(k % 2 == 0 ? text.substr(std::uniform_int_distribution<size_t>(0, text.size() - 11)(random), 11)
                                 : word(11));
    }
    asked.push_back(text.substr(0, 11));
    asked.push_back(text.substr(text.size() - 11));
    size_t present = 0;
    for (const std::string& candidate : asked) {
      SCOPED_TRACE(candidate);
      const bool expected = text.find(candidate) != std::string::npos;
      present += expected;
      ASSERT_EQ(source.holds(candidate), expected);
    }
    EXPECT_GT(present, 10u);
    EXPECT_LT(present, asked.size() - 10);

    Vault vault;
    RejectReason reason = RejectReason::None;
    EXPECT_FALSE(vault.assignPseudonym("someone", named[named.size() - 2], source, &reason));
    EXPECT_EQ(reason, RejectReason::OccursInSourceText);
  }
}

// Thousands of pseudonyms: their suffixes move from the set of new ones into
// the sorted run many times over, and a piece of any pseudonym is still found
// exactly when one search per pair finds it.
TEST(Vault, PiecesOfPseudonymsAreFoundInAGrowingMap) {
  std::mt19937 random(5);
  const auto piece = [&](size_t length) {
    static constexpr char kAlphabet[] = "ps-0123456789x\xc3\xa9";
    std::string text(length, ' ');
    for (char& c : text) c = kAlphabet[std::uniform_int_distribution<size_t>(0, sizeof kAlphabet - 2)(random)];
    return text;
  };
  Vault vault;
  for (int i = 0; i < 3000; ++i) {
    // Bytes above 0x7f too, which must sort after every ASCII byte.
    vault.insert("original " + std::to_string(i),
                 "ps-" + std::to_string((i * 7919) % 100000) + (i % 3 == 0 ? "-\xc3\xa9" : "-x"));
    if (i % 100 != 99) continue;
    SCOPED_TRACE(i);
    for (int probe = 0; probe < 50; ++probe) {
      const std::string candidate = piece(std::uniform_int_distribution<size_t>(2, 7)(random));
      bool expected = false;
      for (const auto& [original, pseudonym] : vault.byOriginal) {
        expected = expected || pseudonym.find(candidate) != std::string::npos ||
                   candidate.find(pseudonym) != std::string::npos;
      }
      ASSERT_EQ(vault.overlapsAPseudonym(candidate), expected) << candidate;
    }
    // Candidates that hold a pseudonym or an original, or nearly.
    for (int probe = 0; probe < 50; ++probe) {
      const int other = std::uniform_int_distribution<int>(0, 2 * i)(random);
      const std::string holding = piece(2) + "ps-" + std::to_string((other * 7919) % 100000) + "-x" + piece(1);
      const std::string naming = piece(1) + "original " + std::to_string(other) + piece(1);
      for (const std::string& candidate : {holding, naming}) {
        bool overlaps = false;
        bool names = false;
        for (const auto& [original, pseudonym] : vault.byOriginal) {
          overlaps = overlaps || pseudonym.find(candidate) != std::string::npos ||
                     candidate.find(pseudonym) != std::string::npos;
          names = names || lowerCase(candidate).find(lowerCase(original)) != std::string::npos;
        }
        ASSERT_EQ(vault.overlapsAPseudonym(candidate), overlaps) << candidate;
        ASSERT_EQ(vault.containsAnOriginal(candidate), names) << candidate;
      }
    }
    const std::string newest = vault.pseudonymFor("original " + std::to_string(i)).value();
    EXPECT_TRUE(vault.overlapsAPseudonym(newest.substr(3, 3)));
    const std::string oldest = vault.pseudonymFor("original 0").value();
    EXPECT_TRUE(vault.overlapsAPseudonym(oldest.substr(1)));
  }
}

// Pairs shaped as the gazetteer makes them: "Given Surname" from small pools
// that share their first and last bytes, a few in two-byte or three-byte
// characters, single words, words inside other words and fallbacks, loaded
// into the vault first and then assigned. Each answer, the counters and the
// rows must be those of the rules applied by a walk of every pair.
TEST(Vault, NameShapedPairsAreRefusedExactlyAsTheRulesSay) {
  const std::vector<std::string> givens = {"Anna", "Annabel", "Hannah", "Jo", "Jonas", "Jonathan", "\xC3\x96mer",
                                           "Ren\xC3\xA9", "Marie", "Marietta", "\xE5\xA4\xAA\xE9\x83\x8E", "Al"};
  const std::vector<std::string> surnames = {"Berg", "Bergmann", "Weinberg", "M\xC3\xBCller", "Muller", "Lee",
                                             "Leeson", "Smith", "Smithson", "\xE5\xB1\xB1\xE7\x94\xB0", "Ng"};
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto pick = [&](const std::vector<std::string>& pool) {
      return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(random)];
    };
    const auto name = [&] {
      switch (std::uniform_int_distribution<int>(0, 9)(random)) {
        case 0:
          return pick(givens);
        case 1:
          return pick(surnames);
        case 2:
          return "PER" + std::to_string(std::uniform_int_distribution<int>(0, 999)(random));
        case 3:
          return pick(givens) + pick(surnames);
        default:
          return pick(givens) + " " + pick(surnames);
      }
    };
    Vault vault;
    std::map<std::string, std::string> rows;
    std::map<std::string, uint64_t> rejections;
    uint64_t assigned = 0;
    for (int k = 0; k < 300; ++k) {
      std::string original = name() + " " + std::to_string(k);
      std::string pseudonym = name() + (k % 2 == 0 ? " " + std::to_string(k) : "");
      if (vault.byOriginal.contains(original) || vault.byPseudonym.contains(pseudonym)) continue;
      rows[original] = pseudonym;
      vault.insert(original, pseudonym);
    }
    for (int k = 0; k < 4000; ++k) {
      const std::string original = k % 7 == 0 ? name() + " " + std::to_string(k % 300) : name();
      // Now and then one that holds a stored original.
      const std::string candidate =
          k % 9 == 0 ? std::next(rows.begin(), static_cast<ptrdiff_t>(k % rows.size()))->first + "s" : name();
      const std::string source = k % 5 == 0 ? name() + " und " + name() : original;
      const RejectReason expected = expectedReason(vault, original, candidate, source);
      const bool existed = vault.byOriginal.contains(original);
      RejectReason reason = RejectReason::Empty;
      const auto result = vault.assignPseudonym(original, candidate, source, &reason);
      ASSERT_EQ(reason, expected) << original << " as " << candidate;
      if (existed) {
        ASSERT_EQ(result, rows.at(original));
      } else if (expected == RejectReason::None) {
        ASSERT_EQ(result, candidate);
        rows[original] = candidate;
        ++assigned;
      } else {
        ASSERT_FALSE(result);
        ++rejections[std::string(rejectReasonName(expected))];
      }
    }
    EXPECT_EQ(vault.assigned, assigned);
    const std::map<std::string, uint64_t> counted(vault.rejections.begin(), vault.rejections.end());
    EXPECT_EQ(counted, rejections);
    const std::map<std::string, std::string> stored(vault.byOriginal.begin(), vault.byOriginal.end());
    EXPECT_EQ(stored, rows);
    EXPECT_GT(rejections["substring_of_another"], 50u);
    EXPECT_GT(rejections["contains_a_known_original"], 20u);
  }
}

// Which originals are people's names travels with the pairs: a copy and a
// move keep it, a pair loaded again keeps what it was unless told, and only a
// stored original can be marked.
TEST(Vault, PeoplesNamesAreKeptWithTheirPairs) {
  Vault vault;
  vault.insert("Ada Lovelace", "Saori Betz", true);
  vault.insert("Bad Homburg", "Rastatt");
  vault.markPersonName("Grace Hopper");
  EXPECT_TRUE(vault.isPersonName("Ada Lovelace"));
  EXPECT_FALSE(vault.isPersonName("Bad Homburg"));
  EXPECT_FALSE(vault.isPersonName("Grace Hopper"));
  vault.insert("Ada Lovelace", "Saori Betz");
  EXPECT_TRUE(vault.isPersonName("Ada Lovelace"));

  const Vault copy = vault;
  Vault moved = std::move(vault);
  for (const Vault* v : std::vector<const Vault*>{&copy, &moved}) {
    EXPECT_TRUE(v->isPersonName("Ada Lovelace"));
    EXPECT_FALSE(v->isPersonName("Bad Homburg"));
  }
  moved.insert("Ada Lovelace", "Saori Betz", false);
  EXPECT_FALSE(moved.isPersonName("Ada Lovelace"));
  EXPECT_TRUE(copy.isPersonName("Ada Lovelace"));
}

// A full name may take, as one of its words, the pseudonym its own word
// has alone (one person, one pseudonym); the pseudonym of anyone else's
// word, of a word not a person's name, or at another place still overlaps.
// Small maps and large ones (indexed) judge alike.
TEST(Vault, FullNameMayTakeThePseudonymsOfItsOwnWords) {
  for (const size_t filler : {size_t{0}, size_t{40}}) {
    SCOPED_TRACE(filler);
    Vault vault;
    for (size_t k = 0; k < filler; ++k) vault.insert("filler" + std::to_string(k), "stand" + std::to_string(k));
    vault.insert("Schmidt", "Kramer", true);
    vault.insert("Anna", "Giulia", true);
    vault.insert("Weber", "Lorenz", true);
    vault.insert("Berlin", "Rastatt");
    struct Case {
      std::string original;
      std::string candidate;
      bool overlaps;
    };
    for (const Case& c : std::vector<Case>{
             {"Petra Schmidt", "Marta Kramer", false},
             {"Anna Schmidt", "Giulia Kramer", false},
             {"Anna Schmidt-Weber", "Giulia Kramer", true},  // "Schmidt-Weber" is not Schmidt
             {"Petra Schmidt", "Marta Lorenz", true},        // Weber's
             {"Petra Schmidt", "Kramer Marta", true},        // at another place
             {"Petra Berlin", "Marta Rastatt", true},        // no person's name
             {"Petra Schmidt", "Marta-stand3 Kramer", filler > 3},
             {"Petra Schmidt Kurz", "Marta Kramer", true},  // words do not answer to words
         }) {
      SCOPED_TRACE(c.original + " > " + c.candidate);
      EXPECT_EQ(vault.overlapsAPseudonym(c.candidate, c.original), c.overlaps);
      const bool accepted = Vault(vault).assignPseudonym(c.original, c.candidate, "", nullptr).has_value();
      EXPECT_EQ(accepted, !c.overlaps);
    }
  }
}

// A person's name, or a word of one, in capitals, small letters or first
// capitals is another writing of it; as stored, in capitals with SS for ß,
// or of a place, it is not.
TEST(Vault, OtherWritingsOfPeoplesNames) {
  Vault vault;
  vault.insert("Anna Schmidt-Weber", "Giulia Kramer-Lang", true);
  vault.insert("Weiß", "Lorenz", true);
  vault.insert("Bad Homburg", "Rastatt");
  // A part of the hyphenated surname is a word of the name too: its
  // pseudonym's word has as many parts.
  for (const char* text :
       {"ANNA SCHMIDT-WEBER", "anna schmidt-weber", "SCHMIDT-WEBER", "schmidt-weber", "WEIß", "SCHMIDT", "WEBER"}) {
    EXPECT_TRUE(vault.isOtherWritingOfAPersonName(text)) << text;
  }
  for (const char* text : {"Anna Schmidt-Weber", "Schmidt-Weber", "Weiß", "WEISS", "BAD HOMBURG", "Weber"}) {
    EXPECT_FALSE(vault.isOtherWritingOfAPersonName(text)) << text;
  }
  EXPECT_TRUE(vault.isWordOfAPersonName("Weber"));
  vault.insert("Karl-Heinz Müller", "Otto Brandt", true);
  EXPECT_FALSE(vault.isWordOfAPersonName("Heinz")) << "the pseudonym's word has no parts";
}

// Each word of a person's pseudonym stands for the word of the name in its
// place, part for part where a word is joined by hyphens, in any letter
// case and with SS for ß; the names' own words are known apart. A coded
// pseudonym has no words of its own, a place's pair none at all. Copies
// keep them, and a pair taken out takes its words along.
TEST(Vault, WordsOfPseudonymsStandForOneWordOfAName) {
  Vault vault;
  vault.insert("Anna Schmidt-Weiß", "Giulia Kramer-Lang", true);
  vault.insert("Köhler", "Durgan", true);
  vault.insert("Petra Krüger", "PER123456", true);
  vault.insert("Bad Homburg", "Rastatt");
  struct Case {
    const char* word;
    const char* own;
    bool another;
  };
  for (const Case& c : std::vector<Case>{
           {"Giulia", "Anna", false},
           {"GIULIA", "anna", false},
           {"Giulia", "Petra", true},
           {"Giulia", "", true},
           {"Kramer-Lang", "Schmidt-Weiß", false},
           {"Lang", "WEISS", false},
           {"Lang", "Schmidt", true},
           {"Kramer", "Schmidt", false},
           {"Durgan", "Köhler", false},
           {"Durgan", "Krüger", true},
           {"PER123456", "Petra", false},
           {"Rastatt", "Anna", false},
           {"Marta", "Anna", false},
       }) {
    SCOPED_TRACE(std::string(c.word) + " for " + c.own);
    EXPECT_EQ(vault.isPseudonymWordOfAnother(c.word, c.own), c.another);
  }
  for (const char* word : {"anna", "SCHMIDT-WEISS", "Weiß", "weiss", "Köhler", "Krüger", "PETRA"}) {
    EXPECT_TRUE(vault.isWordOfAnOriginalName(word)) << word;
  }
  for (const char* word : {"Homburg", "Giulia", "Durgan", "Schmid"}) {
    EXPECT_FALSE(vault.isWordOfAnOriginalName(word)) << word;
  }
  const Vault copy = vault;
  vault.erase(std::vector<std::pair<std::string, std::string>>{{"Köhler", "Durgan"}});
  EXPECT_FALSE(vault.isPseudonymWordOfAnother("Durgan", "Krüger"));
  EXPECT_FALSE(vault.isWordOfAnOriginalName("Köhler"));
  EXPECT_TRUE(vault.isPseudonymWordOfAnother("Giulia", "Petra"));
  EXPECT_TRUE(copy.isPseudonymWordOfAnother("Durgan", "Krüger"));
  EXPECT_TRUE(copy.isWordOfAnOriginalName("Köhler"));
}

// An address's pseudonym is restored in any letter case: one that is
// another address's pseudonym in another writing is taken, and the same
// address in another writing keeps the letters of its own.
TEST(Vault, AnAddressTakenInAnotherWritingIsTaken) {
  Vault vault;
  ASSERT_TRUE(vault.assignPseudonym("anna@firma.example", "user123456@example.com", "", nullptr));
  RejectReason reason;
  EXPECT_EQ(vault.assignPseudonym("Petra@Firma.example", "User123456@Example.com", "", &reason), std::nullopt);
  EXPECT_EQ(reason, RejectReason::PseudonymAlreadyTaken);
  EXPECT_EQ(vault.assignPseudonym("petra@firma.example", "USER123456@EXAMPLE.COM", "", &reason), std::nullopt);
  EXPECT_EQ(reason, RejectReason::PseudonymAlreadyTaken);
  EXPECT_EQ(vault.assignPseudonym("ANNA@FIRMA.EXAMPLE", "USER123456@EXAMPLE.COM", "", &reason),
            "USER123456@EXAMPLE.COM");
  EXPECT_EQ(vault.assignPseudonym("petra@firma.example", "user654321@example.com", "", &reason),
            "user654321@example.com");
}

// Pairs taken out are gone from the maps, the names and the indexes that
// judge candidates, small maps and large ones alike; a pair listed with
// another pseudonym than it has stays.
TEST(Vault, ErasedPairsAreGoneEverywhere) {
  const auto person = [](int k) { return "Person " + std::to_string(100 + k) + "x"; };
  const auto alias = [](int k) { return "Alias " + std::to_string(100 + k) + "y"; };
  for (const int size : {4, 40}) {
    SCOPED_TRACE(size);
    Vault vault;
    for (int k = 0; k < size; ++k) ASSERT_TRUE(vault.assignPseudonym(person(k), alias(k), "", nullptr));
    vault.markPersonName(person(1));
    const std::vector<std::pair<std::string, std::string>> gone = {
        {person(1), alias(1)}, {person(2), alias(2)}, {person(3), "Other"}, {"Nobody", alias(0)}};
    vault.erase(gone);
    EXPECT_EQ(vault.byOriginal.size(), static_cast<size_t>(size - 2));
    EXPECT_EQ(vault.byPseudonym.size(), static_cast<size_t>(size - 2));
    EXPECT_FALSE(vault.isPersonName(person(1)));
    EXPECT_EQ(vault.pseudonymFor(person(3)), alias(3));
    EXPECT_EQ(vault.originalFor(alias(0)), person(0));
    EXPECT_FALSE(vault.isPieceOfAPseudonym(alias(2)));
    EXPECT_TRUE(vault.isPieceOfAPseudonym(alias(3)));
    EXPECT_TRUE(vault.isPieceOfAPseudonym(alias(0).substr(1)));
    EXPECT_FALSE(vault.containsAnOriginal(person(2) + "!"));
    EXPECT_TRUE(vault.containsAnOriginal(person(3) + "!"));
    RejectReason reason;
    EXPECT_EQ(vault.assignPseudonym("Someone new", alias(2), "", &reason), alias(2));
    EXPECT_EQ(vault.assignPseudonym("Someone else", alias(3), "", &reason), std::nullopt);
    EXPECT_EQ(reason, RejectReason::PseudonymAlreadyTaken);
  }
}

// Every pair by pseudonym, as the reverse map lists it.
std::map<std::string, std::string> reverseOf(const Vault& vault) {
  std::map<std::string, std::string> pairs;
  for (const auto& [pseudonym, original] : vault.byPseudonym) {
    EXPECT_TRUE(pairs.emplace(std::string(pseudonym), std::string(original)).second) << pseudonym;
  }
  return pairs;
}

// Pairs loaded over other pairs: an original given another pseudonym is found
// only by the new one, a pseudonym given to a second original finds the newest
// until that pair is taken out, and copies and moves find all of it, small
// vaults and indexed ones alike.
TEST(Vault, ReverseLookupFollowsPairsLoadedOverOthers) {
  for (const int size : {0, 40}) {
    SCOPED_TRACE(size);
    Vault vault;
    for (int k = 0; k < size; ++k) vault.insert("Person " + std::to_string(k), "Alias " + std::to_string(k));

    vault.insert("Ann", "Beth");
    vault.insert("Ann", "Cleo");
    EXPECT_EQ(vault.pseudonymFor("Ann"), "Cleo");
    EXPECT_EQ(vault.originalFor("Cleo"), "Ann");
    EXPECT_EQ(vault.originalFor("Beth"), std::nullopt);
    EXPECT_FALSE(vault.isPieceOfAPseudonym("Beth"));
    EXPECT_TRUE(vault.isPieceOfAPseudonym("Cle"));
    vault.insert("Ann", "Cleo");
    EXPECT_EQ(vault.originalFor("Cleo"), "Ann");

    vault.insert("Bob", "Quinn");
    vault.insert("Carl", "Quinn");
    EXPECT_EQ(vault.originalFor("Quinn"), "Carl");
    EXPECT_EQ(vault.pseudonymFor("Bob"), "Quinn");
    // Both keep it; the newest, first by byte order, is the one found.
    vault.insert("Lou", "Vera");
    vault.insert("Kai", "Vera");
    // Bob's pair goes first: Carl still holds the pseudonym.
    vault.insert("Dirk", "Rhea");
    vault.insert("Emil", "Rhea");
    const std::vector<std::pair<std::string, std::string>> dirk = {{"Dirk", "Rhea"}};
    vault.erase(dirk);
    EXPECT_EQ(vault.originalFor("Rhea"), "Emil");
    // The newest goes first: the pseudonym finds no one, though Bob keeps it.
    const std::vector<std::pair<std::string, std::string>> carl = {{"Carl", "Quinn"}};
    vault.erase(carl);
    EXPECT_EQ(vault.originalFor("Quinn"), std::nullopt);
    EXPECT_EQ(vault.pseudonymFor("Bob"), "Quinn");
    EXPECT_FALSE(vault.isPieceOfAPseudonym("Quinn"));
    // A pseudonym taken over keeps pointing at its new holder when its first
    // holder is given another.
    vault.insert("Fay", "Sven");
    vault.insert("Gus", "Sven");
    vault.insert("Fay", "Tess");
    EXPECT_EQ(vault.originalFor("Sven"), "Gus");
    EXPECT_EQ(vault.originalFor("Tess"), "Fay");

    std::map<std::string, std::string> expected = {
        {"Cleo", "Ann"}, {"Rhea", "Emil"}, {"Sven", "Gus"}, {"Tess", "Fay"}, {"Vera", "Kai"}};
    for (int k = 0; k < size; ++k) expected["Alias " + std::to_string(k)] = "Person " + std::to_string(k);
    EXPECT_EQ(reverseOf(vault), expected);
    EXPECT_EQ(vault.byPseudonym.size(), expected.size());
    std::vector<std::string> pseudonyms;
    for (const auto& [pseudonym, original] : expected) pseudonyms.push_back(pseudonym);
    EXPECT_EQ(vault.pseudonyms(), pseudonyms);

    // Copies made from a vault that then changes or goes, and moves of them,
    // into fresh vaults and over full ones.
    Vault copied = vault;
    Vault assigned = storedVault();
    assigned = vault;
    Vault movedInto = storedVault();
    {
      Vault source = vault;
      Vault moved = std::move(source);
      movedInto = std::move(moved);
    }
    Vault moved = std::move(vault);
    vault.insert("Emil", "Zora");
    vault.insert("Hal", "Cleo");
    copied.insert("Ivo", "Uma");
    EXPECT_EQ(copied.originalFor("Uma"), "Ivo");
    const std::vector<std::pair<std::string, std::string>> ivo = {{"Ivo", "Uma"}};
    copied.erase(ivo);
    for (Vault* other : {&copied, &assigned, &movedInto, &moved}) {
      EXPECT_EQ(reverseOf(*other), expected);
      for (const auto& [pseudonym, original] : expected) {
        const auto found = other->byPseudonym.find(pseudonym);
        ASSERT_NE(found, other->byPseudonym.end()) << pseudonym;
        EXPECT_EQ(found->first, pseudonym);
        EXPECT_EQ(found->second, original);
        EXPECT_TRUE(other->byPseudonym.contains(pseudonym));
        EXPECT_TRUE(other->isPieceOfAPseudonym(pseudonym));
      }
      EXPECT_FALSE(other->byPseudonym.contains("Quinn"));
      EXPECT_EQ(other->byPseudonym.find("Beth"), other->byPseudonym.end());
      RejectReason reason = RejectReason::None;
      EXPECT_EQ(other->assignPseudonym("Jan", "Sven", "", &reason), std::nullopt);
      EXPECT_EQ(reason, RejectReason::PseudonymAlreadyTaken);
    }
  }
}

TEST(Vault, Names) {
  EXPECT_EQ(rejectReasonName(RejectReason::None), "none");
  EXPECT_EQ(rejectReasonName(RejectReason::IdenticalToOriginal), "identical_to_original");
  EXPECT_EQ(rejectReasonName(RejectReason::PseudonymAlreadyTaken), "pseudonym_already_taken");
  EXPECT_EQ(rejectReasonName(RejectReason::OccursInSourceText), "occurs_in_source_text");
  EXPECT_EQ(rejectReasonName(RejectReason::SubstringOfAnother), "substring_of_another");
  EXPECT_EQ(rejectReasonName(RejectReason::ContainsAKnownOriginal), "contains_a_known_original");
  EXPECT_EQ(rejectReasonName(RejectReason::Empty), "empty");
  EXPECT_EQ(rejectReasonName(static_cast<RejectReason>(7)), "unknown");
  EXPECT_EQ(rejectReasonName(static_cast<RejectReason>(-1)), "unknown");
  EXPECT_EQ(lowercaseCopy("AZaz@[`{ \xC3\x84\xC3\x96X"), "azaz@[`{ \xC3\x84\xC3\x96x");
}

}  // namespace
}  // namespace velmora
