// Gazetteer throughput over 1 MiB of mixed-language prose (German, English,
// French, Italian and some Japanese) with names and cities in it, side by
// side with the pattern detector over the same text. The argument is the
// share of sentences that name someone or somewhere: 20 (one in five) or 100
// (every sentence, a name every 80 bytes).

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>

#include "detect/gazetteer_detector.h"
#include "detect/lexicon.h"
#include "detect/local_pattern_detector.h"
#include "detect/tests/test_surrogate_secret.h"
#include "detect/vault.h"

namespace velmora {
namespace {

using velmora::detect_test::testSurrogateSecret;

constexpr size_t kProseBytes = 1u << 20;

// {P} stands for a person, {S} a surname, {C} a city, {J} a Japanese
// surname.
const char* const kSentences[] = {
    "Der Termin mit {P} wurde auf Donnerstag verschoben, weil die Unterlagen noch fehlen. ",
    "Bitte schicken Sie die Rechnung an Herrn {S} in der Hauptverwaltung nach {C}. ",
    "Die Lieferung aus {C} kommt erst n\xC3\xA4" "chste Woche, sagt Frau Dr. {S}. ",
    "The quarterly review went well, although {P} still worries about the release date. ",
    "{P} flew to {C} on Monday and will be back before the board meeting. ",
    "La r\xC3\xA9union avec M. {S} est pr\xC3\xA9vue \xC3\xA0 {C} jeudi prochain. ",
    "{P} a confirm\xC3\xA9 la commande et attend la facture avant la fin du mois. ",
    "La riunione con il Dott. {S} si terr\xC3\xA0 a {C} marted\xC3\xAC mattina. ",
    "{P} ha chiesto di spostare la consegna alla settimana successiva. ",
    "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAB\xE8\xA1\x8C\xE3\x81\x8D\xE3\x81\xBE\xE3\x81\x99\xE3\x80\x82"  // 東京に行きます。
    "\xE4\xBC\x9A\xE8\xAD\xB0\xE3\x81\xAF\xE5\x8D\x88\xE5\xBE\x8C\xE4\xB8\x89\xE6\x99\x82\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82 ",
    "{J}\xE3\x81\x95\xE3\x82\x93\xE3\x81\xAB\xE8\xB3\x87\xE6\x96\x99\xE3\x82\x92\xE9\x80\x81\xE3\x81\xA3\xE3\x81\xA6"
    "\xE3\x81\x8F\xE3\x81\xA0\xE3\x81\x95\xE3\x81\x84\xE3\x80\x82 ",  // {J}さんに資料を送ってください。
};

const char* const kPersons[] = {
    "Hans Schmidt",  "Greta Hoffmann", "Lukas Becker",   "Anna Keller",    "Jonas Wagner",   "Sophie Martin",
    "James Walker",  "Emily Johnson",  "Oliver Harris",  "Chloe Roberts",  "Camille Dubois", "Louis Bernard",
    "Giulia Russo",  "Marco Ferrari",  "Luca Esposito",  "Chiara Romano",  "Maria",          "Jonas",
    "Tobias",        "Charlotte",
};
const char* const kSurnames[] = {"Weber", "Fischer", "Meyer", "Schulz", "Dupont", "Moreau", "Ricci", "Conti"};
const char* const kCities[] = {"Berlin", "Hamburg", "Leipzig", "Dresden", "Stuttgart", "London",
                               "Manchester", "Boston", "Chicago", "Bremen", "Hannover", "Nürnberg"};
const char* const kJapanese[] = {"Tanaka", "Suzuki", "Yamamoto", "Sato"};

template <size_t N>
std::string_view pick(std::mt19937& rng, const char* const (&list)[N]) {
  return list[rng() % N];
}

// Sentences without a name or a place, for the share of prose that has none.
const char* const kPlain[] = {
    "Wir haben das Angebot gepr\xC3\xBC" "ft und finden die Preise angemessen, aber die Fristen zu knapp. ",
    "Please find the revised contract attached; the changes are marked in the margin. ",
    "Our driver for the new storage layer is latency, not throughput, at least for now. ",
    "Nous avons re\xC3\xA7u les documents, mais il manque encore la signature du directeur. ",
    "Abbiamo ricevuto il preventivo e lo stiamo valutando con il reparto acquisti. ",
    "Die Tests laufen wieder, nachdem der Server am Morgen neu gestartet wurde. ",
    "If the migration fails, roll back to the snapshot and page whoever is on call. ",
};

// 1 MiB of prose in which `namedPercent` of the sentences name someone or
// somewhere.
std::string buildProse(unsigned namedPercent) {
  std::mt19937 rng(20261212);
  std::string out;
  while (out.size() < kProseBytes) {
    std::string_view sentence = rng() % 100 < namedPercent ? pick(rng, kSentences) : pick(rng, kPlain);
    for (size_t at = 0; at < sentence.size();) {
      const size_t slot = sentence.find('{', at);
      if (slot == std::string_view::npos) {
        out.append(sentence.substr(at));
        break;
      }
      out.append(sentence.substr(at, slot - at));
      switch (sentence[slot + 1]) {
        case 'P': out.append(pick(rng, kPersons)); break;
        case 'S': out.append(pick(rng, kSurnames)); break;
        case 'C': out.append(pick(rng, kCities)); break;
        default: out.append(pick(rng, kJapanese)); break;
      }
      at = slot + 3;
    }
    if (rng() % 6 == 0) out += "\n\n";
  }
  // Cut at a sentence end so no character is split.
  out.resize(out.rfind(". ", kProseBytes) + 2);
  return out;
}

const std::string& prose(unsigned namedPercent) {
  static const std::string every = buildProse(100);
  static const std::string some = buildProse(20);
  return namedPercent == 100 ? every : some;
}

template <typename MakeDetector>
void run(benchmark::State& state, MakeDetector make) {
  const std::string& text = prose(static_cast<unsigned>(state.range(0)));
  auto detector = make();
  Vault vault;
  size_t found = 0;
  for (auto _ : state) {
    const auto entities = detector->detect(text, &vault);
    found = entities.size();
    benchmark::DoNotOptimize(entities.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["entities"] = static_cast<double>(found);
}

void BM_GazetteerProse(benchmark::State& state) {
  run(state, [] { return std::make_unique<GazetteerDetector>(testSurrogateSecret(), true, true); });
}
BENCHMARK(BM_GazetteerProse)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_PatternDetectorProse(benchmark::State& state) {
  run(state, [] { return std::make_unique<LocalPatternDetector>(testSurrogateSecret()); });
}
BENCHMARK(BM_PatternDetectorProse)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);

// A text naming thousands of distinct people once each: every one gets a
// replacement of its own, checked against all those chosen before it.
void BM_GazetteerThousandsOfNames(benchmark::State& state) {
  const auto given = givenNameLexicon();
  const auto surnames = surnameLexicon();
  std::string text;
  for (size_t k = 0; k < static_cast<size_t>(state.range(0)); ++k) {
    text.append("Gestern schrieb ")
        .append(given[k * 7 % given.size()].text)
        .append(" ")
        .append(surnames[k * 13 % surnames.size()].text)
        .append(" an uns. ");
  }
  GazetteerDetector detector(testSurrogateSecret());
  Vault vault;
  size_t found = 0;
  for (auto _ : state) {
    const auto entities = detector.detect(text, &vault);
    found = entities.size();
    benchmark::DoNotOptimize(entities.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["entities"] = static_cast<double>(found);
}
BENCHMARK(BM_GazetteerThousandsOfNames)->Arg(4000)->Unit(benchmark::kMillisecond);

// 1 MiB of Russian prose: nearly every word holds bytes past ASCII, so the
// tokenizer's block-wise pass for plain words finds none.
void BM_GazetteerCyrillicProse(benchmark::State& state) {
  const std::string sentences[] = {
      "\xD0\x92\xD1\x87\xD0\xB5\xD1\x80\xD0\xB0 \xD0\xBC\xD1\x8B \xD0\xBF\xD0\xBE\xD0\xBB\xD1\x83"
      "\xD1\x87\xD0\xB8\xD0\xBB\xD0\xB8 \xD0\xB4\xD0\xBE\xD0\xB3\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x80, "
      "\xD0\xBD\xD0\xBE \xD0\xBF\xD0\xBE\xD0\xB4\xD0\xBF\xD0\xB8\xD1\x81\xD1\x8C \xD0\xB5\xD1\x89"
      "\xD1\x91 \xD0\xBD\xD0\xB5 \xD0\xB3\xD0\xBE\xD1\x82\xD0\xBE\xD0\xB2\xD0\xB0. ",  // Вчера мы получили договор, но подпись ещё не готова.
      "\xD0\x9F\xD0\xBE\xD0\xB6\xD0\xB0\xD0\xBB\xD1\x83\xD0\xB9\xD1\x81\xD1\x82\xD0\xB0, "
      "\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB5\xD1\x80\xD1\x8C\xD1\x82\xD0\xB5 \xD1\x81\xD1\x87"
      "\xD1\x91\xD1\x82 \xD0\xB8 \xD0\xBE\xD1\x82\xD0\xB2\xD0\xB5\xD1\x82\xD1\x8C\xD1\x82\xD0\xB5 "
      "\xD0\xB4\xD0\xBE \xD0\xBF\xD1\x8F\xD1\x82\xD0\xBD\xD0\xB8\xD1\x86\xD1\x8B. ",  // Пожалуйста, проверьте счёт и ответьте до пятницы.
  };
  std::string text;
  for (size_t k = 0; text.size() < kProseBytes; ++k) text += sentences[k % 2];
  GazetteerDetector detector(testSurrogateSecret(), true, true);
  Vault vault;
  for (auto _ : state) {
    const auto entities = detector.detect(text, &vault);
    benchmark::DoNotOptimize(entities.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GazetteerCyrillicProse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
