/*
 * Checks the two-way mapping between short model labels and canonical entity type names. Each
 * listed pair must map both ways, each function must return the other side's names unchanged, and
 * any other text must pass through as it is.
 */
#include "detect/entity_aliases.h"

#include <gtest/gtest.h>

namespace velmora {
namespace entity_aliases_test {

TEST(EntityAliases, MapsEveryPairBothWays) {
  struct Case {
    const char* label;
    const char* type;
  };
  const Case cases[] = {
      {"STREET", "STREET_ADDRESS"}, {"ACCOUNT", "BANK_ACCOUNT"}, {"WALLET", "CRYPTO_WALLET"},
      {"CARD", "CREDIT_CARD"},      {"PLATE", "LICENSE_PLATE"},  {"DOB", "DATE_OF_BIRTH"},
      {"NETADDR", "IP_ADDRESS"},    {"CODENAME", "PROJECT_CODENAME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(canonicalEntityType(c.label), c.type);
    EXPECT_EQ(modelLabelForType(c.type), c.label);
    // Each direction leaves the other side's names alone.
    EXPECT_EQ(canonicalEntityType(c.type), c.type);
    EXPECT_EQ(modelLabelForType(c.label), c.label);
  }
}

TEST(EntityAliases, OtherTextComesBackUnchanged) {
  // Lowercase "dob" and "street", a trailing space in "DOB " and the empty string all come back as
  // given, so the match is exact: no case folding and no trimming.
  for (const char* text : {"dob", "PERSON", "EMAIL", "", "DOB ", "street"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(canonicalEntityType(text), text);
    EXPECT_EQ(modelLabelForType(text), text);
  }
}

}  // namespace
}  // namespace velmora
