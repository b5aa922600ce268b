#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// The numbers of national insurance and social security the SSN rule
// takes, each as written with or without the spaces that group it: a US
// social security number ("123-45-6789"), a British National Insurance
// number ("AB 12 34 56 C"), a German pension insurance number
// ("15 070649 C 103"), an Italian codice fiscale ("RSSMRA85T10A562S") and
// a French NIR ("1 85 05 78 006 084 91").
enum class NationalNumberKind { None, UsSocialSecurity, Nino, GermanPension, CodiceFiscale, Nir };

// Which of them the text has the shape of; nothing is checked but the shape.
NationalNumberKind nationalNumberKindOf(std::string_view text);

// Whether the text is one of them with its check passing: a NINO's prefix
// one that is issued and its suffix A to D; the German number's birth date
// and check digit; the codice fiscale's month, day and check letter; the
// NIR's month and key. A US number has no check.
bool isValidNationalNumber(std::string_view text);

// The letters and digits of a fake number of the same kind, derived from
// `h`, that no one holds: a NINO of the prefix QQ, a German number of the
// area 00, a codice fiscale of the place code X, a NIR of the department 00
// and the key 00. Empty for a US number and for any other text.
std::string fakeNationalNumber(uint32_t h, std::string_view text);

}  // namespace velmora
