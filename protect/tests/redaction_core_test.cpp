#include "protect/redaction_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "detect/gazetteer_detector.h"
#include "detect/local_pattern_detector.h"
#include "detect/surrogate.h"
#include "detect/tests/test_surrogate_secret.h"
#include "protect/key_provider.h"
#include "protect/vault_store.h"
#include "records/tests/sql_probe.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace redaction_core_test {

using detect_test::testSurrogateSecret;

using records_test::SqlProbe;
using records_test::TempDir;
using Counts = std::map<std::string, uint64_t>;

constexpr std::string_view kDownMarker = "<down>";

// The pattern detector, plus the listed values wherever they stand (with the
// usual surrogate), unavailable for any text that holds kDownMarker.
class TestDetector : public Detector {
 public:
  TestDetector() : Detector(testSurrogateSecret()) {}
  struct Value {
    std::string text;
    std::string type;
  };

  std::vector<DetectedEntity> detect(std::string_view text, const Vault* vault) override {
    if (text.find(kDownMarker) != std::string_view::npos) throw DetectionUnavailable("down");
    std::vector<DetectedEntity> found = pattern.detect(text, vault);
    for (const Value& value : values) {
      for (size_t at = text.find(value.text); at != std::string_view::npos; at = text.find(value.text, at + 1)) {
        found.push_back({value.text, value.type, at, at + value.text.size(),
                         makeSurrogate(testSurrogateSecret(), value.type, value.text), "test", false});
      }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const DetectedEntity& a, const DetectedEntity& b) { return a.start < b.start; });
    return found;
  }

  LocalPatternDetector pattern{testSurrogateSecret()};
  std::vector<Value> values;
};

// Reports the same entities, offsets as given, for every text.
class FixedDetector : public Detector {
 public:
  FixedDetector() : Detector(testSurrogateSecret()) {}
  std::vector<DetectedEntity> detect(std::string_view, const Vault*) override { return entities; }
  std::vector<DetectedEntity> entities;
};

// The core with main's shared store, as in protect mode.
struct SharedStore {
  explicit SharedStore(const TempDir& dir, Detector* detector)
      : keys(dir.path("")), vaults(dir.path("vault.sqlite"), keys), core(detector, &vaults, dir.path("")) {}
  FileKeyProvider keys;
  VaultStore vaults;
  RedactionCore core;
};

RedactRequest labels(std::string runId, std::vector<std::string> texts, bool end = false) {
  return {std::move(runId), RedactStyle::Label, end, std::move(texts)};
}

RedactRequest pseudonyms(std::vector<std::string> texts) {
  return {"", RedactStyle::Pseudonym, false, std::move(texts)};
}

std::vector<std::string> textsOf(const RedactBatchResult& result) {
  std::vector<std::string> out;
  for (const RedactedItem& item : result.items) out.push_back(item.error.empty() ? item.redactedText : item.error);
  return out;
}

TEST(RedactionCore, LabelsCountPerRunAndStartAgainAfterItEnds) {
  TestDetector detector;
  RedactionCore core(&detector, nullptr, "");

  const RedactBatchResult first =
      core.redactBatch(labels("r1", {"mail ann@corp.io now", "again: ann@corp.io"}), 1000);
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(textsOf(first), (std::vector<std::string>{"mail [EMAIL-1] now", "again: [EMAIL-1]"}));
  ASSERT_EQ(first.items[0].spans.size(), 1u);
  EXPECT_EQ(first.items[0].spans[0].start, 5u);
  EXPECT_EQ(first.items[0].spans[0].end, 16u);
  EXPECT_EQ(first.items[0].spans[0].type, "EMAIL");
  EXPECT_EQ(first.items[0].byType, (Counts{{"EMAIL", 1}}));

  EXPECT_EQ(textsOf(core.redactBatch(labels("r1", {"bob@corp.io, ann@corp.io"}, /*end=*/true), 2000)),
            (std::vector<std::string>{"[EMAIL-2], [EMAIL-1]"}));
  // Another run has numbers of its own, and the ended one starts again.
  EXPECT_EQ(textsOf(core.redactBatch(labels("r2", {"bob@corp.io"}), 3000)),
            (std::vector<std::string>{"[EMAIL-1]"}));
  EXPECT_EQ(textsOf(core.redactBatch(labels("r1", {"carl@corp.io ann@corp.io"}), 4000)),
            (std::vector<std::string>{"[EMAIL-1] [EMAIL-2]"}));
}

TEST(RedactionCore, ALabelAlreadyInTheTextGivesWayToASurrogate) {
  TestDetector detector;
  RedactionCore core(&detector, nullptr, "");
  const RedactBatchResult result =
      core.redactBatch(labels("r", {"[EMAIL-1] is ann@corp.io", "and bob@corp.io"}), 1000);
  EXPECT_EQ(textsOf(result),
            (std::vector<std::string>{"[EMAIL-1] is " + makeSurrogate(testSurrogateSecret(), "EMAIL", "ann@corp.io"),
                                      "and [EMAIL-2]"}));
}

TEST(RedactionCore, RunsExpireAfterThirtyIdleMinutes) {
  TestDetector detector;
  RedactionCore core(&detector, nullptr, "");
  const int64_t start = 5'000;
  ASSERT_EQ(textsOf(core.redactBatch(labels("r", {"ann@corp.io"}), start)), std::vector<std::string>{"[EMAIL-1]"});
  EXPECT_EQ(textsOf(core.redactBatch(labels("r", {"bob@corp.io"}), start + 1'800'000)),
            std::vector<std::string>{"[EMAIL-2]"});
  EXPECT_EQ(textsOf(core.redactBatch(labels("r", {"carl@corp.io"}), start + 1'800'000 + 1'800'001)),
            std::vector<std::string>{"[EMAIL-1]"});
}

// Runs that are never ended cannot pile up: past the bound, a new run ends
// the one idle the longest, and a run in use stays.
TEST(RedactionCore, LiveRunsAreBoundedAndTheLongestIdleGoesFirst) {
  TestDetector detector;
  RedactionCore core(&detector, nullptr, "");
  for (size_t i = 0; i < kMaxRedactionRuns; ++i) {
    ASSERT_EQ(textsOf(core.redactBatch(labels("r" + std::to_string(i), {"ann@corp.io"}), 1000 + static_cast<int64_t>(i))),
              std::vector<std::string>{"[EMAIL-1]"});
  }
  EXPECT_EQ(textsOf(core.redactBatch(labels("r0", {"bob@corp.io"}), 5000)), std::vector<std::string>{"[EMAIL-2]"});
  EXPECT_EQ(core.runCount(), kMaxRedactionRuns);

  EXPECT_EQ(textsOf(core.redactBatch(labels("new", {"ann@corp.io"}), 6000)), std::vector<std::string>{"[EMAIL-1]"});
  EXPECT_EQ(core.runCount(), kMaxRedactionRuns);
  // r1 was idle the longest: it starts again. r0 and r2 carry on.
  EXPECT_EQ(textsOf(core.redactBatch(labels("r0", {"carl@corp.io"}), 7000)), std::vector<std::string>{"[EMAIL-3]"});
  EXPECT_EQ(textsOf(core.redactBatch(labels("r2", {"bob@corp.io"}), 7001)), std::vector<std::string>{"[EMAIL-2]"});
  EXPECT_EQ(textsOf(core.redactBatch(labels("r1", {"bob@corp.io"}), 7002)), std::vector<std::string>{"[EMAIL-1]"});
  EXPECT_EQ(core.runCount(), kMaxRedactionRuns);
}

TEST(RedactionCore, PseudonymsHoldAcrossBatchesRestartsAndLongerWords) {
  TempDir dir;
  TestDetector detector;
  detector.values = {{"Zorblax", "PERSON"}};
  const std::string pseudonym = makeSurrogate(testSurrogateSecret(), "PERSON", "Zorblax");
  {
    SharedStore store(dir, &detector);
    EXPECT_EQ(textsOf(store.core.redactBatch(pseudonyms({"Zorblax wrote"}), 1000)),
              std::vector<std::string>{pseudonym + " wrote"});
    EXPECT_EQ(textsOf(store.core.redactBatch(pseudonyms({"see Zorblax"}), 2000)),
              std::vector<std::string>{"see " + pseudonym});
  }
  // After a restart the detector no longer knows the name; the saved map does.
  detector.values.clear();
  SharedStore restarted(dir, &detector);
  const RedactBatchResult result = restarted.core.redactBatch(pseudonyms({"Zorblaxian, Zorblax"}), 3000);
  EXPECT_EQ(textsOf(result), std::vector<std::string>{pseudonym + "ian, " + pseudonym});
  EXPECT_EQ(result.items[0].byType, (Counts{{"KNOWN_VALUE", 2}}));
  EXPECT_EQ(SqlProbe(dir.path("vault.sqlite")).integer("SELECT count(*) FROM vault_entries"), 1);
}

// A lone word of a full name replaced in the same text takes the matching
// word of the name's replacement, as the proxy's rewrite gives it; inside a
// longer word it stays.
TEST(RedactionCore, LoneWordsOfAReplacedFullNameTakeTheMatchingWords) {
  TempDir dir;
  GazetteerDetector detector(testSurrogateSecret());
  SharedStore store(dir, &detector);
  const RedactBatchResult result = store.core.redactBatch(
      pseudonyms({"Hans Schmidt kam. Herr Schmidt ging, Hans blieb; die Schmidts nicht."}), 1000);
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.items.size(), 1u);
  const RedactedItem& item = result.items[0];
  ASSERT_EQ(item.error, "");
  ASSERT_FALSE(item.spans.empty());
  const std::string name = item.spans[0].replacement;
  const size_t space = name.find(' ');
  ASSERT_NE(space, std::string::npos) << name;
  EXPECT_EQ(item.redactedText, name + " kam. Herr " + name.substr(space + 1) + " ging, " + name.substr(0, space) +
                                   " blieb; die Schmidts nicht.");
}

TEST(RedactionCore, AnEmptyBatchStillSavesTheScope) {
  TempDir dir;
  TestDetector detector;
  SharedStore store(dir, &detector);
  const RedactBatchResult result = store.core.redactBatch(pseudonyms({}), 424242);
  EXPECT_EQ(result.error, "");
  EXPECT_TRUE(result.items.empty());
  EXPECT_EQ(SqlProbe(dir.path("vault.sqlite"))
                .integer("SELECT last_seen_at_ms FROM vault_scopes WHERE conversation = 'files:v1'"),
            424242);
}

// Each batch saves only the pairs it added, yet after many batches the store
// holds exactly the map the answers used, fallback pseudonyms included
// (the phone surrogates are few, so values soon share one).
TEST(RedactionCore, BatchBySaveTheStoreHoldsExactlyTheMapTheAnswersUsed) {
  TempDir dir;
  TestDetector detector;
  std::map<std::string, std::string> used;
  {
    SharedStore store(dir, &detector);
    for (int b = 0; b < 30; ++b) {
      std::vector<std::string> texts;
      for (int i = 0; i < 8; ++i) {
        const int n = b * 8 + i;
        texts.push_back("write to u" + std::to_string(n) + "@corp.io or call +49 30 " +
                        std::to_string(1000000 + n) + ", as u" + std::to_string(n / 2) + "@corp.io said");
      }
      const RedactRequest request = pseudonyms(texts);
      const RedactBatchResult result = store.core.redactBatch(request, 1000 + b);
      ASSERT_EQ(result.error, "");
      for (size_t t = 0; t < texts.size(); ++t) {
        ASSERT_EQ(result.items[t].error, "") << texts[t];
        for (const RedactedSpan& span : result.items[t].spans) {
          const std::string original = texts[t].substr(span.start, span.end - span.start);
          const auto [at, fresh] = used.emplace(original, span.replacement);
          EXPECT_EQ(at->second, span.replacement) << original;
        }
      }
    }
  }
  ASSERT_EQ(used.size(), 30u * 8u * 2u);
  FileKeyProvider keys(dir.path(""));
  VaultStore reopened(dir.path("vault.sqlite"), keys);
  Vault loaded;
  reopened.load(kFilesScope, loaded);
  EXPECT_EQ((std::map<std::string, std::string>(loaded.byOriginal.begin(), loaded.byOriginal.end())), used);
  EXPECT_EQ(reopened.count(), static_cast<int64_t>(used.size()));
}

// A batch whose save failed never answered; its pairs stay in the map and
// reach the store with the next save that works.
TEST(RedactionCore, PairsOfABatchWhoseSaveFailedAreSavedByTheNext) {
  TempDir dir;
  TestDetector detector;
  SharedStore store(dir, &detector);
  ASSERT_EQ(store.core.redactBatch(pseudonyms({"ann@corp.io"}), 1000).error, "");
  SqlProbe probe(dir.path("vault.sqlite"));
  probe.exec("CREATE TRIGGER refuse BEFORE INSERT ON vault_entries BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_THROW(store.core.redactBatch(pseudonyms({"bob@corp.io", "carl@corp.io"}), 2000), std::runtime_error);
  probe.exec("DROP TRIGGER refuse");
  ASSERT_EQ(store.core.redactBatch(pseudonyms({}), 3000).error, "");
  EXPECT_EQ(probe.integer("SELECT count(*) FROM vault_entries"), 3);

  Vault loaded;
  store.vaults.load(kFilesScope, loaded);
  const RedactBatchResult again = store.core.redactBatch(pseudonyms({"bob@corp.io"}), 4000);
  ASSERT_EQ(again.items.size(), 1u);
  EXPECT_EQ(loaded.originalFor(again.items[0].redactedText), "bob@corp.io");
}

TEST(RedactionCore, SpansCountInTheInputAndOverlapsKeepTheFirst) {
  TempDir dir;
  FixedDetector detector;
  const auto entity = [](size_t start, size_t end, std::string text, std::string surrogate, std::string type = "T") {
    return DetectedEntity{std::move(text), std::move(type), start, end, std::move(surrogate), "test", false};
  };
  // "alpha beta gamma delta"
  detector.entities = {
      entity(0, 5, "alpha", "AAAAAAAAAAAA"),  // longer replacement
      entity(6, 8, "be", "bb"),               // same start as the next, shorter: dropped
      entity(6, 10, "beta", "Q"),             // shorter replacement
      entity(8, 16, "ta gamma", "tg", "PERSON"),  // overlaps the kept span before it: dropped,
                                                  // but its word "gamma" takes "tg-2"
      entity(17, 22, "delta", "D"),
      entity(20, 40, "ta", "x"),              // ends beyond the text: ignored
      entity(3, 3, "", "y"),                  // empty: ignored
  };
  SharedStore store(dir, &detector);
  const RedactBatchResult result = store.core.redactBatch(pseudonyms({"alpha beta gamma delta"}), 1000);
  ASSERT_EQ(result.items.size(), 1u);
  const RedactedItem& item = result.items[0];
  EXPECT_EQ(item.redactedText, "AAAAAAAAAAAA Q tg-2 D");
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const RedactedSpan& span : item.spans) ranges.emplace_back(span.start, span.end);
  EXPECT_EQ(ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 5}, {6, 10}, {11, 16}, {17, 22}}));
  EXPECT_EQ(item.byType, (Counts{{"KNOWN_VALUE", 1}, {"T", 3}}));
}

// A value found but given no replacement must not come back in clear as if
// the text were clean.
TEST(RedactionCore, AValueWithoutAnyReplacementBlocksItsItem) {
  TempDir dir;
  TestDetector detector;
  SharedStore store(dir, &detector);
  // The map learns the original "X"; every candidate for type "X" then
  // contains a known original and is refused.
  detector.values = {{"X", "TAG"}};
  ASSERT_EQ(store.core.redactBatch(pseudonyms({"X"}), 1000).items.at(0).error, "");
  detector.values = {{"X", "TAG"}, {"QRS", "X"}};
  const RedactBatchResult result = store.core.redactBatch(pseudonyms({"code QRS", "fine X"}), 2000);
  ASSERT_EQ(result.items.size(), 2u);
  EXPECT_EQ(result.items[0].error, "leak_blocked");
  EXPECT_EQ(result.items[0].redactedText, "");
  EXPECT_TRUE(result.items[0].spans.empty());
  EXPECT_TRUE(result.items[0].byType.empty());
  EXPECT_EQ(result.items[1].error, "");
  EXPECT_EQ(result.items[1].redactedText, "fine " + makeSurrogate(testSurrogateSecret(), "TAG", "X"));
}

// Surrogate pools are small; two values that draw the same surrogate must
// both still be redacted, each with a replacement of its own.
TEST(RedactionCore, ValuesSharingASurrogateBothGetReplaced) {
  TempDir dir;
  TestDetector detector;
  std::string twin;
  for (int i = 1; twin.empty(); ++i) {
    const std::string candidate = "PN-" + std::to_string(i);
    if (makeSurrogate(testSurrogateSecret(), "PHONE", candidate) ==
        makeSurrogate(testSurrogateSecret(), "PHONE", "PN-0"))
      twin = candidate;
  }
  detector.values = {{"PN-0", "PHONE"}, {twin, "PHONE"}};
  SharedStore store(dir, &detector);
  const RedactBatchResult result = store.core.redactBatch(pseudonyms({"call PN-0", "call " + twin}), 1000);
  ASSERT_EQ(result.items.size(), 2u);
  EXPECT_EQ(result.items[0].redactedText, "call " + makeSurrogate(testSurrogateSecret(), "PHONE", "PN-0"));
  EXPECT_EQ(result.items[1].error, "");
  ASSERT_EQ(result.items[1].spans.size(), 1u);
  EXPECT_NE(result.items[1].spans[0].replacement, result.items[0].spans[0].replacement);
  EXPECT_EQ(result.items[1].redactedText.find(twin), std::string::npos);
}

TEST(RedactionCore, UnavailableDetectionFailsTheWholeBatch) {
  TempDir dir;
  TestDetector detector;
  SharedStore store(dir, &detector);
  const std::string down(kDownMarker);

  const RedactBatchResult failed = store.core.redactBatch(pseudonyms({"ann@corp.io", "x " + down}), 1000);
  EXPECT_EQ(failed.error, "detection_unavailable");
  EXPECT_TRUE(failed.items.empty());
  EXPECT_EQ(SqlProbe(dir.path("vault.sqlite")).integer("SELECT count(*) FROM vault_scopes"), 0);

  // Nor does a failed batch end its run.
  EXPECT_EQ(store.core.redactBatch(labels("r", {"ann@corp.io", down}, /*end=*/true), 1000).error,
            "detection_unavailable");
  EXPECT_EQ(textsOf(store.core.redactBatch(labels("r", {"bob@corp.io"}), 2000)),
            std::vector<std::string>{"[EMAIL-2]"});
}

TEST(RedactionCore, WithoutAStoreItOpensItsOwnInTheStateDirectory) {
  TempDir dir;
  TestDetector detector;
  const std::string stateDir = dir.path("state");
  std::filesystem::create_directories(stateDir);
  // A damaged key file: the store cannot be opened until it is dealt with.
  std::ofstream(stateDir + "/vault-vault.key") << "short";
  RedactionCore core(&detector, nullptr, stateDir);

  EXPECT_EQ(core.redactBatch(pseudonyms({"ann@corp.io"}), 1000).error, "vault_unavailable");
  EXPECT_EQ(textsOf(core.redactBatch(labels("r", {"ann@corp.io"}), 1000)), std::vector<std::string>{"[EMAIL-1]"});
  EXPECT_EQ(core.redactBatch(pseudonyms({"ann@corp.io"}), 1000).error, "vault_unavailable");

  std::filesystem::remove(stateDir + "/vault-vault.key");
  const RedactBatchResult opened = core.redactBatch(pseudonyms({"ann@corp.io"}), 2000);
  EXPECT_EQ(opened.error, "");
  EXPECT_EQ(textsOf(opened), std::vector<std::string>{makeSurrogate(testSurrogateSecret(), "EMAIL", "ann@corp.io")});
  EXPECT_TRUE(std::filesystem::exists(stateDir + "/vault.sqlite"));
  EXPECT_TRUE(std::filesystem::exists(stateDir + "/vault-vault.key"));

  RedactionCore nowhere(&detector, nullptr, "");
  EXPECT_EQ(nowhere.redactBatch(pseudonyms({"ann@corp.io"}), 1000).error, "vault_unavailable");
}

}  // namespace
}  // namespace velmora
