/*
 * Checks the fixed protection catalogue and the coverage it reports. The catalogue holds five
 * packs of labelled items, each naming an entity type or none. The tests also cover the types that
 * count only when labelled, and the sorted list of types a detector setup supplies.
 * supportedEntityTypes feeds catalogueCoverage, so its output decides which items show as covered,
 * labelled-only or missing. Every type comparison is an exact byte match.
 */
#include "detect/protection_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmora {
namespace protection_catalogue_test {

using Strings = std::vector<std::string>;

TEST(ProtectionCatalogue, FivePacksInFixedOrder) {
  const auto& packs = protectionCatalogue();
  // protectionCatalogue returns the same object on each call, so references to it stay valid.
  EXPECT_EQ(&packs, &protectionCatalogue());
  ASSERT_EQ(packs.size(), 5u);
  const char* ids[] = {"personal", "banking", "business", "health", "technical"};
  const size_t sizes[] = {10, 6, 6, 7, 7};
  for (size_t i = 0; i < packs.size(); ++i) {
    EXPECT_EQ(packs[i].id, ids[i]);
    EXPECT_EQ(packs[i].items.size(), sizes[i]) << ids[i];
  }
  EXPECT_EQ(packs[3].blurb, "Doctors, clinics, insurers \xE2\x80\x94 anyone near a patient record.");
  EXPECT_EQ(packs[0].items[9].label, "Dates of birth");
  // An empty type marks an item no detector supplies, which is why Dates of birth stays missing in
  // every tier below.
  EXPECT_EQ(packs[0].items[9].type, "");
  EXPECT_EQ(packs[2].items[2].type, "LEGAL_REF");
}

TEST(ProtectionCatalogue, RequiresContextExactlyForEightTypes) {
  for (const char* type : {"TAX_ID", "PASSPORT", "LEGAL_REF", "MY_NUMBER", "POSTAL_CODE",
                           "BANK_ACCOUNT", "IDENTITY_CARD", "DRIVERS_LICENSE"}) {
    EXPECT_TRUE(requiresContext(type)) << type;
  }
  // Matching is exact: lower case or a trailing space does not count.
  for (const char* type : {"passport", "PASSPORT ", "", "EMAIL", "SSN", "PERSON"}) {
    EXPECT_FALSE(requiresContext(type)) << type;
  }
}

TEST(SupportedEntityTypes, SortedDistinctWithNamesAndCanonicalLabels) {
  const Strings patternsOnly = supportedEntityTypes(false, {});
  EXPECT_EQ(patternsOnly,
            (Strings{"BANK_ACCOUNT", "CREDIT_CARD", "CUSTOM", "DRIVERS_LICENSE", "EIN", "EMAIL",
                     "IBAN", "IDENTITY_CARD", "IP_ADDRESS", "ITIN", "LEGAL_REF", "MY_NUMBER",
                     "PASSPORT", "PHONE", "POSTAL_CODE", "SSN", "STREET_ADDRESS", "TAX_ID"}));

  // Model labels are mapped: STREET becomes STREET_ADDRESS, already among the 18, and DOB becomes
  // DATE_OF_BIRTH. withNames adds PERSON and CITY, while HOBBY and the empty label pass through as
  // given, giving 18 + 5.
  const Strings withModel = supportedEntityTypes(true, {"PERSON", "STREET", "DOB", "HOBBY", ""});
  EXPECT_EQ(withModel.size(), 18u + 5u);  // PERSON, CITY, DATE_OF_BIRTH, HOBBY, ""
  // The empty label sorts before every other string.
  EXPECT_EQ(withModel.front(), "");
  for (const char* type : {"PERSON", "CITY", "DATE_OF_BIRTH", "HOBBY", "STREET_ADDRESS"}) {
    EXPECT_EQ(std::count(withModel.begin(), withModel.end(), type), 1) << type;
  }
  EXPECT_TRUE(std::is_sorted(withModel.begin(), withModel.end()));

  // With the rules switched off, a type comes only from another detector.
  EXPECT_EQ(supportedEntityTypes(false, {}, false), Strings{"CUSTOM"});
  // EMAIL survives with the rules off because it arrives as a model label, not from a rule.
  EXPECT_EQ(supportedEntityTypes(true, {"STREET", "EMAIL"}, false),
            (Strings{"CITY", "CUSTOM", "EMAIL", "PERSON", "STREET_ADDRESS"}));
}

TEST(CatalogueCoverage, CountsPerPackAcrossTiers) {
  struct Case {
    const char* tier;
    bool withNames;
    Strings labels;
    uint64_t personalCovered;
    Strings personalMissing;
    uint64_t businessCovered;
  };
  // Names add PERSON and CITY, taking personal from 4 to 6 covered; adding the ORG label covers
  // one more business item.
  const Case cases[] = {
      {"patterns", false, {}, 4, {"Names", "Towns and cities", "Dates of birth"}, 1},
      {"names", true, {}, 6, {"Dates of birth"}, 2},
      {"model", true, {"PERSON", "CITY", "STREET"}, 6, {"Dates of birth"}, 2},
      {"model_org", true, {"PERSON", "CITY", "STREET", "ORG"}, 6, {"Dates of birth"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tier);
    const auto coverage = catalogueCoverage(supportedEntityTypes(c.withNames, c.labels));
    ASSERT_EQ(coverage.size(), 5u);
    const PackCoverage& personal = coverage[0];
    EXPECT_EQ(personal.packId, "personal");
    EXPECT_EQ(personal.covered, c.personalCovered);
    // These three items' types need context, so even when supplied they count as
    // only-when-labelled, never as covered.
    EXPECT_EQ(personal.onlyWhenLabelled, 3u);
    EXPECT_EQ(personal.onlyWhenLabelledLabels,
              (Strings{"Postcodes", "Passport and ID numbers", "Driving licence numbers"}));
    EXPECT_EQ(personal.missingLabels, c.personalMissing);
    EXPECT_EQ(coverage[2].covered, c.businessCovered);  // ORG: "Company names"
    for (const auto& pack : coverage) {
      // Every item falls into exactly one of the three groups.
      EXPECT_EQ(pack.covered + pack.onlyWhenLabelled + pack.missingLabels.size(), pack.total);
      EXPECT_EQ(pack.onlyWhenLabelledLabels.size(), pack.onlyWhenLabelled);
    }
  }
}

TEST(CatalogueCoverage, MatchesTypesByExactBytes) {
  const uint64_t totals[] = {10, 6, 6, 7, 7};
  // Neither an empty list nor near-miss spellings cover anything, so every item of each pack is
  // missing.
  for (const Strings& active : {Strings{}, Strings{"person", "PERSON ", ""}}) {
    const auto coverage = catalogueCoverage(active);
    ASSERT_EQ(coverage.size(), 5u);
    for (size_t i = 0; i < coverage.size(); ++i) {
      EXPECT_EQ(coverage[i].covered, 0u);
      EXPECT_EQ(coverage[i].onlyWhenLabelled, 0u);
      EXPECT_EQ(coverage[i].total, totals[i]);
      EXPECT_EQ(coverage[i].missingLabels.size(), totals[i]);
    }
  }
  // A context-only type counts as only-when-labelled, never as covered;
  // duplicates change nothing.
  const auto passport = catalogueCoverage({"PASSPORT", "PASSPORT"});
  // The duplicate PASSPORT still yields a single labelled-only item.
  EXPECT_EQ(passport[0].covered, 0u);
  EXPECT_EQ(passport[0].onlyWhenLabelled, 1u);
  EXPECT_EQ(passport[0].onlyWhenLabelledLabels, (Strings{"Passport and ID numbers"}));
}

}  // namespace
}  // namespace velmora
