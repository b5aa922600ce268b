/*
 * Tests a composite detector that calls its child detectors in the order they were added, adds
 * matches of the user values, and reduces all finds to one non-overlapping list. Small fake
 * children drive it: one returns fixed finds, one is always unavailable, one cancels the current
 * operation, and one throws a logic error. Together they show which find wins a shared or nested
 * span, how unavailable children are tolerated and counted, when the whole detection fails, where
 * cancellation stops it, and that children are not owned. One test checks that a lone child's
 * finds, whether raw or from the gazetteer, come out exactly as anchorAndResolve would make them.
 */
#include "detect/composite_detector.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "detect/anchor.h"
#include "detect/cancel_state.h"
#include "detect/gazetteer_detector.h"
#include "detect/lexicon.h"
#include "detect/tests/entity_fields.h"
#include "detect/tests/test_surrogate_secret.h"

namespace velmora {
namespace composite_detector_test {

using detect_test::testSurrogateSecret;

// Builds a positional find whose end is start plus the byte length of the text. The surrogate is
// "S-" plus the text, so finds for different texts never share a surrogate, and the source tells
// the children apart in the output.
DetectedEntity find(std::string text, size_t start, std::string type, std::string source) {
  DetectedEntity e;
  e.text = text;
  e.type = std::move(type);
  e.start = start;
  e.end = start + text.size();
  e.surrogate = "S-" + text;
  e.source = std::move(source);
  e.positional = true;
  return e;
}

// Returns the same finds for every text.
class FixedDetector : public Detector {
 public:
  explicit FixedDetector(std::vector<DetectedEntity> finds)
      : Detector(testSurrogateSecret()), finds_(std::move(finds)) {}
  // Ignores the text. It counts its calls and keeps the vault pointer so a test can check that the
  // composite passes the caller's vault through unchanged.
  std::vector<DetectedEntity> detect(std::string_view, const Vault* vault) override {
    ++calls;
    lastVault = vault;
    return finds_;
  }
  int calls = 0;
  const Vault* lastVault = nullptr;

 private:
  std::vector<DetectedEntity> finds_;
};

// Every call throws DetectionUnavailable, so the composite sees a child whose service cannot be
// reached.
class UnavailableDetector : public Detector {
 public:
  UnavailableDetector() : Detector(testSurrogateSecret()) {}
  std::vector<DetectedEntity> detect(std::string_view, const Vault*) override {
    throw DetectionUnavailable("service unreachable");
  }
};

// Gives up on behalf of the exchange while it runs, as a deadline would.
class CancellingDetector : public FixedDetector {
 public:
  using FixedDetector::FixedDetector;
  // The cancel comes before the child's finds are returned, so any check for cancellation must
  // come from the composite itself before it calls the next child.
  std::vector<DetectedEntity> detect(std::string_view text, const Vault* vault) override {
    currentCancelState()->cancel();
    return FixedDetector::detect(text, vault);
  }
};

using entity_fields_test::everyField;

// User values in these tests have no replacement and are typed CUSTOM.
UserValue userValue(std::string v) {
  UserValue uv;
  uv.value = std::move(v);
  uv.type = "CUSTOM";
  return uv;
}

// Byte offsets in this text: the name at 0, the address at 18, "corp" at 23 inside the address,
// and "Berlin" at 41 (the address runs from 18 to 35, then " from " ends at 41).
const std::string kText = "Jane Doe wrote to jane@corp.example from Berlin";

TEST(CompositeDetector, JoinsUserValuesAndChildrenInOrder) {
  FixedDetector gazetteer({find("Jane Doe", 0, "PERSON", "gazetteer"),
                           find("Berlin", 41, "CITY", "gazetteer")});
  FixedDetector later({find("Jane Doe", 0, "ORG", "model"),
                       find("jane@corp.example", 18, "EMAIL", "model"),
                       find("corp", 23, "ORG", "model")});
  CompositeDetector composite(testSurrogateSecret());
  composite.setUserValues({userValue("Berlin")});
  composite.add(&gazetteer);
  // A null child is dropped, which is why two children are counted below.
  composite.add(nullptr);
  composite.add(&later);
  ASSERT_EQ(composite.children().size(), 2u);

  // The fakes only record and compare this pointer and never read through it, so any address will
  // do to check that it is forwarded.
  const Vault* vault = reinterpret_cast<const Vault*>(&kText);  // only passed on
  const auto out = composite.detect(kText, vault);
  EXPECT_EQ(gazetteer.lastVault, vault);
  EXPECT_EQ(later.lastVault, vault);
  // Five child finds plus one user-value match reduce to three. The model's ORG at 0 loses the
  // identical span to the gazetteer's PERSON, "corp" at 23 lies inside the address and loses to
  // it, and the gazetteer's CITY at 41 loses to the user value on the same span.
  ASSERT_EQ(out.size(), 3u);
  // The earlier child wins an identical span; the longer span wins a nested one.
  EXPECT_EQ(out[0].type, "PERSON");
  EXPECT_EQ(out[1].type, "EMAIL");
  // The user value wins over the gazetteer's identical find.
  EXPECT_EQ(out[2].source, "user-value");
  EXPECT_EQ(out[2].start, 41u);
  // Both children answered, so this call degraded nothing.
  EXPECT_EQ(composite.degradedCount(), 0u);
}

// One child's finds alone are resolved as a full anchoring resolves them:
// a child that hands back raw finds (overlapping, stale, out of order) as
// much as the gazetteer, whose own anchoring the composite only checks,
// also where a name stands both alone and meant everywhere.
TEST(CompositeDetector, OneChildsFindsAloneAreResolvedAsAFullAnchoringResolvesThem) {
  // The finds arrive out of order (41 before 0), overlap (the ORG span 0 to 14 covers "Doe" at 5),
  // and one is stale: "gone" does not stand at offset 3.
  FixedDetector raw({find("Berlin", 41, "CITY", "model"), find("Jane Doe wrote", 0, "ORG", "model"),
                     find("Doe", 5, "PERSON", "model"), find("gone", 3, "PERSON", "model")});
  CompositeDetector withRaw(testSurrogateSecret());
  withRaw.add(&raw);
  // everyField compares every field of every find, so order, spans, sources and surrogates must
  // all match the direct anchoring.
  EXPECT_EQ(everyField(withRaw.detect(kText, nullptr)),
            everyField(anchorAndResolve(testSurrogateSecret(), kText, raw.detect(kText, nullptr))));

  std::vector<std::string> pieces = {"Hans Schmidt", "Herr Schmidt", "Frau Weber", "in Berlin", "Anna", "und",
                                     ", ", ". ", "Maria Weber", "nach München", "10115 Berlin"};
  // Names that are ordinary words too stand where they are found only.
  for (const std::span<const LexiconEntry> lexicon : {givenNameLexicon(), surnameLexicon()}) {
    size_t taken = 0;
    for (const LexiconEntry& e : lexicon) {
      // Only single-word lexicon entries flagged as ambiguous are used. Each one is placed alone,
      // after a title, and after a given name.
      if ((e.flags & kFlagAmbiguous) == 0 || e.text.find(' ') != std::string_view::npos || taken++ == 3) continue;
      pieces.push_back("Herr " + std::string(e.text));
      pieces.push_back(std::string(e.text));
      pieces.push_back("Hans " + std::string(e.text));
    }
  }
  GazetteerDetector gazetteer(testSurrogateSecret());
  CompositeDetector withGazetteer(testSurrogateSecret());
  withGazetteer.add(&gazetteer);
  // Each seed gives a reproducible text of 0 to 29 random pieces. The text is printed when an
  // assertion fails.
  for (uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 random(seed);
    std::string text;
    for (size_t k = random() % 30; k > 0; --k) text += pieces[random() % pieces.size()] + " ";
    // This is the gazetteer's own output. With the gazetteer as the only child, the composite has
    // to give exactly what anchoring that output again gives.
    const auto direct = gazetteer.detect(text, nullptr);
    ASSERT_EQ(everyField(withGazetteer.detect(text, nullptr)),
              everyField(anchorAndResolve(testSurrogateSecret(), text, direct)))
        << text;
  }
}

TEST(CompositeDetector, ToleratesSomeUnavailableChildren) {
  FixedDetector pattern({find("jane@corp.example", 18, "EMAIL", "local-pattern")});
  UnavailableDetector remote;
  CompositeDetector composite(testSurrogateSecret());
  composite.setUserValues({userValue("Jane Doe")});
  composite.add(&pattern);
  composite.add(&remote);

  // The user value and the pattern's address survive, while the unreachable remote child is
  // skipped.
  const auto out = composite.detect(kText, nullptr);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].source, "user-value");
  EXPECT_EQ(out[1].type, "EMAIL");
  EXPECT_EQ(composite.degradedCount(), 1u);
  composite.detect(kText, nullptr);
  // The degraded count grows by one on each detection in which some child was unavailable.
  EXPECT_EQ(composite.degradedCount(), 2u);
}

TEST(CompositeDetector, AllChildrenUnavailable) {
  UnavailableDetector a;
  UnavailableDetector b;
  CompositeDetector composite(testSurrogateSecret());
  composite.setUserValues({userValue("Jane Doe")});
  composite.add(&a);
  composite.add(&b);
  try {
    // Matches of the user values are not enough when every child fails: the call throws, and no
    // degradation is counted.
    composite.detect(kText, nullptr);
    FAIL() << "expected DetectionUnavailable";
  } catch (const DetectionUnavailable& e) {
    EXPECT_STREQ(e.what(), "all detectors unavailable");
  }
  EXPECT_EQ(composite.degradedCount(), 0u);
}

TEST(CompositeDetector, WithoutChildrenFindsUserValuesOnly) {
  CompositeDetector composite(testSurrogateSecret());
  composite.setUserValues({userValue("Jane")});
  // With no children there is no "all unavailable" case, and the user value is placed at each
  // occurrence, at 0 and at 9.
  const auto out = composite.detect("Jane and Jane", nullptr);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].start, 9u);
  EXPECT_TRUE(composite.detect("", nullptr).empty());
}

TEST(CompositeDetector, CancellationEndsDetectionBeforeTheNextChild) {
  CancellingDetector first({find("Jane Doe", 0, "PERSON", "gazetteer")});
  FixedDetector second({});
  CompositeDetector composite(testSurrogateSecret());
  composite.add(&first);
  composite.add(&second);

  CancelState state;
  // The scope makes this state the current one for this thread, which is where
  // currentCancelState() in CancellingDetector finds it.
  CancelScope scope(&state);
  EXPECT_THROW(composite.detect(kText, nullptr), OperationCancelled);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 0);
  // A state cancelled before the job starts stops it before any child.
  EXPECT_THROW(composite.detect(kText, nullptr), OperationCancelled);
  EXPECT_EQ(first.calls, 1);
}

TEST(CompositeDetector, OtherExceptionsFromAChildPassThrough) {
  class Failing : public Detector {
   public:
    Failing() : Detector(testSurrogateSecret()) {}
    std::vector<DetectedEntity> detect(std::string_view, const Vault*) override {
      throw std::logic_error("broken child");
    }
  } failing;
  UnavailableDetector unavailable;
  CompositeDetector composite(testSurrogateSecret());
  composite.add(&unavailable);
  composite.add(&failing);
  // Only DetectionUnavailable is absorbed. The logic error escapes, and the earlier unavailable
  // child adds nothing to the degraded count because the call ended by exception.
  EXPECT_THROW(composite.detect(kText, nullptr), std::logic_error);
  EXPECT_EQ(composite.degradedCount(), 0u);
}

TEST(CompositeDetector, OwnsNoChild) {
  auto child = std::make_unique<FixedDetector>(std::vector<DetectedEntity>{});
  {
    auto composite = std::make_unique<CompositeDetector>(testSurrogateSecret());
    composite->add(child.get());
  }
  // The composite was destroyed while the child lived on, and the child is still usable, so add
  // only borrows the pointer.
  EXPECT_TRUE(child->detect("x", nullptr).empty());  // still alive
}

}  // namespace
}  // namespace velmora
