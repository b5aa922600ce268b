/*
 * Holds a fixed catalogue of protection packs, each a list of labelled kinds of data tied to an
 * entity type, and measures how much of each pack a set of active types protects. The catalogue is
 * built once, on the first call of protectionCatalogue. supportedEntityTypes gathers the types
 * that a set of detectors can produce. catalogueCoverage then sorts every item of every pack, in
 * catalogue order, into missing, found only next to a context word (per requiresContext), or
 * covered.
 */
#include "detect/protection_catalogue.h"

#include <algorithm>
#include <array>
#include <utility>

#include "detect/entity_aliases.h"

namespace velmora {

namespace {

// An item with an empty type can never be active, so it always counts as missing; in "personal",
// "Dates of birth" is one such item.
std::vector<ProtectionPack> buildCatalogue() {
  return {
      {"personal",
       "Personal details",
       "Anyone. The things that identify a person on their own.",
       {{"Names", "PERSON"},
        {"Home and street addresses", "STREET_ADDRESS"},
        {"Towns and cities", "CITY"},
        {"Email addresses", "EMAIL"},
        {"Phone numbers", "PHONE"},
        {"Postcodes", "POSTAL_CODE"},
        {"Passport and ID numbers", "PASSPORT"},
        {"Driving licence numbers", "DRIVERS_LICENSE"},
        {"National insurance and social security numbers", "SSN"},
        {"Dates of birth", ""}}},
      {"banking",
       "Banking and payments",
       "Anyone who pastes an invoice, a statement or a payment detail.",
       {{"IBANs", "IBAN"},
        {"Account numbers", "BANK_ACCOUNT"},
        {"Card numbers", "CREDIT_CARD"},
        {"Tax numbers", "TAX_ID"},
        {"Sort codes and BIC", ""},
        {"Amounts tied to a named person", ""}}},
      {"business",
       "Business and legal",
       "Managers, lawyers, anyone handling contracts or client work.",
       {{"Company names", "ORG"},
        {"Employer identification numbers", "EIN"},
        {"Case and contract references", "LEGAL_REF"},
        {"Client names", "PERSON"},
        {"Internal project codenames", ""},
        {"Deal values and terms", ""}}},
      {"health",
       "Health and medical",
       "Doctors, clinics, insurers \u2014 anyone near a patient record.",
       {{"Patient names", "PERSON"},
        {"Patient addresses", "STREET_ADDRESS"},
        {"Patient contact details", "PHONE"},
        {"Insurance and health-card numbers", ""},
        {"Patient and case IDs", ""},
        {"Diagnoses and diagnosis codes", ""},
        {"Medications and dosages", ""}}},
      {"technical",
       "Engineering and software",
       "Aerospace, industrial and software teams working on unreleased work.",
       {{"Colleague names", "PERSON"},
        {"Supplier and partner names", "ORG"},
        {"Server addresses", "IP_ADDRESS"},
        {"Part and drawing numbers", ""},
        {"Internal hostnames and repository paths", ""},
        {"Unreleased product codenames", ""},
        {"Credentials and API keys in pasted code", ""}}},
  };
}

// The pattern rules' types but CRYPTO_WALLET, which no pack names.
const std::vector<std::string>& ruleEntityTypes() {
  // A function-local static is built on the first call; every later call returns the same vector.
  static const std::vector<std::string> types = {
      "EMAIL",         "PHONE",     "IP_ADDRESS",      "IBAN",           "BANK_ACCOUNT",
      "CREDIT_CARD",   "TAX_ID",    "EIN",             "SSN",            "ITIN",
      "PASSPORT",      "IDENTITY_CARD", "MY_NUMBER",   "DRIVERS_LICENSE", "STREET_ADDRESS",
      "POSTAL_CODE",   "LEGAL_REF"};
  return types;
}

}  // namespace

bool requiresContext(std::string_view type) {
  // A linear search of eight exact byte strings, so "tax_id" in lower case gives false.
  static constexpr std::array<std::string_view, 8> kContextOnly = {
      "TAX_ID",      "PASSPORT",     "LEGAL_REF",     "MY_NUMBER",
      "POSTAL_CODE", "BANK_ACCOUNT", "IDENTITY_CARD", "DRIVERS_LICENSE"};
  return std::find(kContextOnly.begin(), kContextOnly.end(), type) != kContextOnly.end();
}

const std::vector<ProtectionPack>& protectionCatalogue() {
  static const std::vector<ProtectionPack> catalogue = buildCatalogue();
  return catalogue;
}

std::vector<std::string> supportedEntityTypes(bool withNames,
                                              const std::vector<std::string>& modelLabels,
                                              bool withRules) {
  // This is a copy of the rule list, because the types are appended to and sorted below.
  std::vector<std::string> types = withRules ? ruleEntityTypes() : std::vector<std::string>();
  types.emplace_back("CUSTOM");
  if (withNames) {
    types.emplace_back("PERSON");
    types.emplace_back("CITY");
  }
  for (const std::string& label : modelLabels) types.push_back(canonicalEntityType(label));
  // std::unique drops only adjacent repeats, so the sort must come first; a model label whose
  // canonical type equals a rule type then appears once.
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  return types;
}

std::vector<PackCoverage> catalogueCoverage(const std::vector<std::string>& activeTypes) {
  std::vector<PackCoverage> result;
  result.reserve(protectionCatalogue().size());
  for (const ProtectionPack& pack : protectionCatalogue()) {
    PackCoverage coverage;
    coverage.packId = pack.id;
    coverage.total = pack.items.size();
    for (const ProtectionItem& item : pack.items) {
      // A linear search of activeTypes; an empty item type stays inactive even if activeTypes
      // holds an empty string.
      const bool active =
          !item.type.empty() &&
          std::find(activeTypes.begin(), activeTypes.end(), item.type) != activeTypes.end();
      if (!active) {
        coverage.missingLabels.push_back(item.label);
      } else if (requiresContext(item.type)) {
        ++coverage.onlyWhenLabelled;
        coverage.onlyWhenLabelledLabels.push_back(item.label);
      } else {
        ++coverage.covered;
      }
    }
    result.push_back(std::move(coverage));
  }
  return result;
}

}  // namespace velmora
