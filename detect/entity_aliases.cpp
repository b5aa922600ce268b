/*
 * Maps short model labels to canonical entity type names and back through one shared table,
 * searched in order so the first matching pair wins; text in neither column of the table comes
 * back unchanged, so an unknown label round-trips as itself.
 */
#include "detect/entity_aliases.h"

namespace velmora {
namespace {

struct Alias {
  std::string_view label;
  std::string_view type;
};

constexpr Alias kAliases[] = {
    {"STREET", "STREET_ADDRESS"}, {"ACCOUNT", "BANK_ACCOUNT"}, {"WALLET", "CRYPTO_WALLET"},
    {"CARD", "CREDIT_CARD"},      {"PLATE", "LICENSE_PLATE"},  {"DOB", "DATE_OF_BIRTH"},
    {"NETADDR", "IP_ADDRESS"},    {"CODENAME", "PROJECT_CODENAME"},
};

}  // namespace

std::string canonicalEntityType(std::string_view label) {
  for (const Alias& a : kAliases) {
    if (a.label == label) return std::string(a.type);
  }
  return std::string(label);
}

std::string modelLabelForType(std::string_view type) {
  for (const Alias& a : kAliases) {
    if (a.type == type) return std::string(a.label);
  }
  return std::string(type);
}

}  // namespace velmora
