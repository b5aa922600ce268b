#include "detect/gazetteer_detector.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "detect/anchor.h"
#include "detect/cancel_state.h"
#include "detect/composed_text.h"
#include "detect/escaped_letters.h"
#include "detect/fresh_pages.h"
#include "detect/letter_case.h"
#include "detect/lexicon.h"
#include "detect/machine_readable_names.h"
#include "detect/name_scan.h"
#include "detect/name_writings.h"
#include "detect/realistic_surrogate.h"
#include "detect/surrogate.h"
#include "detect/text_numbers.h"
#include "detect/text_occurrences.h"
#include "detect/text_split.h"
#include "detect/vault.h"

namespace velmora {
namespace {

using namespace gazetteer;

// The most tokens whose lists a detection leaves allocated for the next one.
constexpr size_t kKeptTokens = size_t{1} << 19;
// Names between two looks at the request's cancellation.
constexpr size_t kCancelCheckInterval = 1024;
// Replacements tried for a name written apart before one with an
// apostrophe or a hyphen is taken after all.
constexpr int kLetterOnlyTries = 8;

}  // namespace

std::pair<uint32_t, size_t> decodeUtf8At(std::string_view text, size_t pos) { return decodeAt(text, pos); }

size_t honorificLengthAt(std::string_view text, size_t pos) { return honorificAt(text, pos); }

std::string gazetteerDescription() {
  char buf[128];
  std::snprintf(buf, sizeof buf, "on-device gazetteer (%zu given names, %zu surnames, %zu places)",
                givenNameLexicon().size(), surnameLexicon().size(), placeLexicon().size());
  return buf;
}

GazetteerDetector::GazetteerDetector(const SurrogateSecret& secret, bool persons, bool places)
    : Detector(secret), detectPersons(persons), detectPlaces(places) {}

GazetteerDetector::~GazetteerDetector() = default;

std::vector<DetectedEntity> GazetteerDetector::detect(std::string_view given, const Vault* vault) {
  std::vector<DetectedEntity> candidates = findUserValues(given);
  if (given.empty() || given.size() > UINT32_MAX) return anchorAndResolve(surrogateSecret(), given, candidates);
  // Names are read as their escapes spell them and in composed form; the
  // finds are placed back where they stand in the text as it came.
  const EscapedLetters unescaped(given);
  const std::string_view read = unescaped ? unescaped.text() : given;
  const ComposedText composed(read);
  const std::string_view text = composed ? composed.text() : read;
  const size_t userValues = candidates.size();

  thread_local ScanLists lists;
  const std::vector<GazetteerMatch>& matches = scanNames(text, lists, detectPersons, detectPlaces);

  // A long text names the same few people and places many times over: the
  // rules below are decided once per distinct text.
  TextNumbers names(64);
  std::vector<uint32_t>& nameOf = lists.nameOf;
  nameOf.resize(matches.size());
  for (size_t k = 0; k < matches.size(); ++k) {
    nameOf[k] = names.add(text.substr(matches[k].start, matches[k].end - matches[k].start));
  }
  // "Schmidt" after "Herr" adds nothing once "Hans Schmidt" was found. Nor
  // does "SCHMIDT" beside "Anna Schmidt": the full name's word in capitals
  // is rewritten as its pseudonym's word in capitals, and given back as
  // written ("WEISS" beside "Weiß" keeps that writing's pair of its own).
  // Not a word of a name in small letters, whose pseudonym's words are not
  // given back alone.
  TextNumbers wordsOfLonger;
  std::vector<std::string> capitalWords;
  std::vector<uint8_t> split(names.size(), 0);  // 1: its words listed, 2: in capitals too
  for (size_t k = 0; k < matches.size(); ++k) {
    uint8_t& done = split[nameOf[k]];
    const bool capitals = matches[k].writing != Writing::Small;
    if (done == 2 || (done == 1 && !capitals)) continue;
    const std::string_view t = names.text(nameOf[k]);
    if (t.find(' ') == std::string_view::npos) continue;
    for (const std::string_view word : splitAt(t, ' ')) {
      if (done == 0) wordsOfLonger.add(word);
      if (!capitals) continue;
      capitalWords.push_back(upperCase(word));
      // The capital of ß is SS: "WEISS" beside "Jürgen Weiß" is his surname.
      if (std::string ss = capitalWords.back(); ss.find("\xC3\x9F") != std::string::npos) {
        for (size_t at = ss.find("\xC3\x9F"); at != std::string::npos; at = ss.find("\xC3\x9F", at)) {
          ss.replace(at, 2, "SS");
        }
        capitalWords.push_back(std::move(ss));
      }
    }
    done = capitals ? 2 : 1;
  }
  // Numbered once the list is whole: the table keeps views of its strings.
  TextNumbers capitalWordsOfLonger;
  for (const std::string& word : capitalWords) capitalWordsOfLonger.add(word);

  struct Name {
    bool emitted = false;
    bool wordOfLonger = false;
    size_t lastFind = 0;  // the match that takes the replacement over
    uint32_t replacement = TextNumbers::kAbsent;
    // The first match that is a word of a name written apart with this
    // text: its word of the whole name's replacement is this name's.
    size_t wordOfWhole = SIZE_MAX;
  };
  std::vector<Name> state(names.size());
  for (uint32_t d = 0; d < names.size(); ++d) {
    state[d].wordOfLonger = wordsOfLonger.find(names.text(d)) != TextNumbers::kAbsent;
  }
  for (size_t k = 0; k < matches.size(); ++k) {
    if (!matches[k].whole.empty() && state[nameOf[k]].wordOfWhole == SIZE_MAX) state[nameOf[k]].wordOfWhole = k;
  }
  for (size_t k = 0; k < matches.size(); ++k) {
    Name& name = state[nameOf[k]];
    if (name.wordOfLonger || matches[k].writing != Writing::Capitals) continue;
    name.wordOfLonger = capitalWordsOfLonger.find(names.text(nameOf[k])) != TextNumbers::kAbsent;
  }
  // A name written with escapes or decomposed letters is found where it
  // stands: elsewhere the same name is written otherwise.
  std::vector<uint8_t>& positional = lists.positional;
  positional.assign(matches.size(), 0);
  for (size_t k = 0; k < matches.size(); ++k) {
    positional[k] = matches[k].positional;
    if (positional[k] || (!composed && !unescaped)) continue;
    size_t start = matches[k].start;
    size_t end = matches[k].end;
    if (composed) {
      start = composed.originalOffset(start);
      end = composed.originalOffset(end);
    }
    positional[k] = read.substr(start, end - start) != names.text(nameOf[k]) ||
                    (unescaped && unescaped.originalOffset(end) - unescaped.originalOffset(start) != end - start);
  }
  // Which matches become finds: a name meant everywhere once, one meant
  // where it stands at each place; a word of a longer name never. The rest
  // lose their name.
  size_t findCount = 0;
  for (size_t k = 0; k < matches.size(); ++k) {
    Name& name = state[nameOf[k]];
    // A word of a name written apart stays a find beside the full name
    // elsewhere: it takes that name's word.
    if ((name.emitted && !positional[k]) || (name.wordOfLonger && matches[k].whole.empty())) {
      nameOf[k] = TextNumbers::kAbsent;
      continue;
    }
    name.emitted = true;
    name.lastFind = k;
    ++findCount;
  }
  candidates.reserve(candidates.size() + findCount);
  faultInReserved(candidates);
  std::vector<std::string> replacements;
  replacements.reserve(names.size());
  faultInReserved(replacements);
  UsedSurrogates used;
  // The replacements of the names written apart, by the whole name as
  // listed: the words take theirs from there, and the full name met whole
  // in the same text takes the same.
  std::unordered_map<std::string, std::string> wholes;
  for (const GazetteerMatch& m : matches) {
    if (!m.whole.empty()) wholes.emplace(m.whole, std::string());
  }
  for (uint32_t d = 0; d < names.size(); ++d) used.addFind(names.text(d));
  for (const GazetteerMatch& m : matches) {
    if (m.writing != Writing::AsListed) used.addWordsOfFind(text.substr(m.start, m.end - m.start));
  }
  // A long text is indexed once for the many names the choices try and
  // the finds placed at every occurrence; the worker keeps the index's
  // memory for the next detection.
  thread_local TextOccurrences occurrences;
  const bool indexed = text.size() >= TextOccurrences::kWorthFrom && !matches.empty();
  if (indexed) occurrences.index(text);
  for (size_t k = 0; k < matches.size(); ++k) {
    if (k % kCancelCheckInterval == 0) throwIfCancelled();
    if (nameOf[k] == TextNumbers::kAbsent) continue;
    const GazetteerMatch& m = matches[k];
    Name& name = state[nameOf[k]];
    const std::string_view t = names.text(nameOf[k]);
    if (name.replacement == TextNumbers::kAbsent) {
      const auto choose = [&](std::string_view value, SurrogateKind kind, uint8_t languages, bool* fresh = nullptr) {
        // A name written otherwise than listed is chosen for as listed,
        // and takes the pseudonym the listed form already has.
        std::optional<std::string> known;
        if (vault != nullptr) known = vault->pseudonymFor(value);
        // "WEISS" may stand for a Weiss or a Weiß; the one the
        // conversation knows is meant.
        if (vault != nullptr && !known && m.writing == Writing::Capitals &&
            value.find("ss") != std::string_view::npos) {
          known = vault->pseudonymFor(withSharpS(value));
        }
        // Met first in another writing ("JÜRGEN WEISS"), the name keeps
        // that writing's pseudonym.
        if (vault != nullptr && !known) known = vault->pseudonymOfOtherWriting(value);
        if (known) return std::move(*known);
        if (fresh != nullptr) *fresh = true;
        return pickFromPool(surrogateSecret(), kind, value, languages, vault, text, used,
                            indexed ? &occurrences : nullptr);
      };
      // One full name, however it is written, has one replacement.
      // Its words stand in quoted cells and identifiers, so a fresh one is
      // made of letters: "O'Hara" would close the quote of 'Müller'.
      const auto chooseWhole = [&](const std::string& value, uint8_t languages) -> const std::string& {
        std::string& whole = wholes[value];
        for (int attempt = 1; whole.empty() && attempt <= kLetterOnlyTries; ++attempt) {
          bool fresh = false;
          std::string candidate = choose(value, SurrogateKind::FullName, languages, &fresh);
          const bool letters = std::none_of(candidate.begin(), candidate.end(),
                                            [](char c) { return c == '\'' || c == '-' || c == '.'; });
          if (!fresh || letters || attempt == kLetterOnlyTries) {
            whole = std::move(candidate);
            // Its words stand for the name's from now on, wherever the
            // name's words are met apart.
            if (std::string_view(m.type) == "PERSON") used.addNameWords(value, whole);
            break;
          }
          used.add(candidate);
        }
        return whole;
      };
      const std::string_view value = m.listed.empty() ? t : std::string_view(m.listed);
      std::string replacement;
      if (name.wordOfWhole != SIZE_MAX) {
        const GazetteerMatch& apart = matches[name.wordOfWhole];
        const std::vector<std::string_view> words = splitAt(chooseWhole(apart.whole, apart.languages), ' ');
        if (words.size() == splitAt(apart.whole, ' ').size()) replacement = words[apart.wordOfWhole];
      } else if (m.kind == SurrogateKind::FullName && m.writing != Writing::Small && wholes.contains(std::string(value))) {
        replacement = chooseWhole(std::string(value), m.languages);
      }
      if (replacement.empty()) replacement = choose(value, m.kind, m.languages);
      if (m.writing == Writing::Capitals) replacement = upperCase(replacement);
      if (m.writing == Writing::Small) replacement = lowerCase(replacement);
      if (m.writing == Writing::MachineReadable && !replacement.empty()) {
        replacement = machineReadableLine(replacement, t);
      }
      // A found name always leaves replaced: when no lexicon entry is
      // acceptable, the obviously fake form stands in.
      if (replacement.empty()) replacement = makeSurrogate(surrogateSecret(), m.type, t);
      name.replacement = static_cast<uint32_t>(replacements.size());
      used.add(replacement);
      if (std::string_view(m.type) == "PERSON") used.addNameWords(t, replacement);
      replacements.push_back(std::move(replacement));
    }
    std::string& replacement = replacements[name.replacement];
    // Built where it lies, each member once: a long text's finds are
    // megabytes written afresh.
    DetectedEntity& find = candidates.emplace_back();
    find.text = t;
    find.type = m.type;
    find.start = m.start;
    find.end = m.end;
    find.surrogate = k == name.lastFind ? std::move(replacement) : std::string(replacement);
    find.source = "gazetteer";
    find.positional = positional[k];
  }
  if (composed || unescaped) {
    for (size_t k = userValues; k < candidates.size(); ++k) {
      DetectedEntity& find = candidates[k];
      if (composed) {
        find.start = composed.originalOffset(find.start);
        find.end = composed.originalOffset(find.end);
      }
      if (unescaped) {
        find.start = unescaped.originalOffset(find.start);
        find.end = unescaped.originalOffset(find.end);
        // "J&uuml;rgen" takes a replacement written with entities too.
        find.surrogate = writtenWithEscapesOf(find.surrogate, given.substr(find.start, find.end - find.start));
      }
      find.text = given.substr(find.start, find.end - find.start);
    }
  }
  std::vector<DetectedEntity> found = anchorAndResolve(surrogateSecret(), given, std::move(candidates), nullptr,
                                                       indexed && !composed && !unescaped ? &occurrences : nullptr);
  // Past a few megabytes the lists are given back.
  if (lists.tokens.capacity() > kKeptTokens) {
    lists = ScanLists();
    occurrences = TextOccurrences();
  }
  return found;
}

}  // namespace velmora
