#include "detect/pattern_rules.h"

#include <string.h>

#include <algorithm>

#include "detect/iban_countries.h"
#include "detect/national_numbers.h"
#include "detect/validators.h"

namespace velmora {

namespace {

constexpr std::string_view kEmailLocalBytes =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._%+-";
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A letter past ASCII as UTF-8 bytes: Latin-1 and Latin Extended (but the
// signs × and ÷), combining accents, Greek and Cyrillic, and Latin Extended
// Additional; the same letters a find grows over to its left.
#define VELMORA_WIDE_LETTER \
  R"re(\xC3[\x80-\x96\x98-\xB6\xB8-\xBF]|[\xC4-\xC8][\x80-\xBF]|\xC9[\x80-\x8F]|[\xCC-\xD3][\x80-\xBF]|\xE1[\xB8-\xBB][\x80-\xBF])re"

constexpr std::string_view kEmailPattern =
    R"re((?:[A-Za-z0-9._%+\-]|)re" VELMORA_WIDE_LETTER R"re()+@(?:[A-Za-z0-9.\-]|)re" VELMORA_WIDE_LETTER
    R"re()+\.(?:[A-Za-z]|)re" VELMORA_WIDE_LETTER R"re(){2,24})re";

#undef VELMORA_WIDE_LETTER

// Digits given to a phone's key, in a program's data or a query: the key
// alone or as the last word of a longer one ("user_phone", "mobilePhone",
// "phoneNumber"), then an equals sign or a colon, then nine to fifteen
// digits, which the match is. The match starts at the key's first letter,
// so that only the letters keys begin with start one.
#define VELMORA_PHONE_KEY_DIGITS \
  R"re((?:(?<![A-Za-z0-9])|(?<=[a-z])(?=[A-Z])))re" \
  R"re((?i:msisdn|telephone|telefono|telefon|tel|phone|mobile|mobil|movil|cellphone|cell|fax|whatsapp|handy|sms))re" \
  R"re((?i:[_\- ]?(?:number|nummer|numero|nr|no|num))?["']?[ \t]*[=:][ \t]*["']?\K[0-9]{9,15}\b(?![.\-/][0-9]))re"

constexpr std::string_view kPhoneKeyDigits = VELMORA_PHONE_KEY_DIGITS;

// A French NIR passes the card checksum one time in ten; with its key it
// is the national number the SSN rule takes.
bool isCardNumber(std::string_view text) {
  return isValidCardNumber(text) &&
         !(nationalNumberKindOf(text) == NationalNumberKind::Nir && isValidNationalNumber(text));
}

// Digits given to a phone's key are the phone number the phone rule finds
// at the same place, though they pass the card checksum.
bool standsAsCard(std::string_view text, size_t start, size_t end) {
  static const Regex keyed(kPhoneKeyDigits);
  // The key and what follows it are short.
  constexpr size_t kKeyReach = 64;
  for (size_t at = start > kKeyReach ? start - kKeyReach : 0; at <= start;) {
    const RegexSearch match = keyed.search(text, at, nullptr, start);
    if (match.status != RegexSearch::Status::Found) return true;
    if (match.start == start && match.end == end) return false;
    if (match.end <= at) return true;
    at = match.end;
  }
  return true;
}

std::vector<PatternRule> buildRules() {
  std::vector<PatternRule> rules;
  rules.reserve(20);
  auto add = [&rules](std::string_view type, std::string_view pattern) -> PatternRule& {
    PatternRule& rule = rules.emplace_back();
    rule.type = type;
    rule.pattern = pattern;
    return rule;
  };

  // Both parts may hold letters past ASCII ("jürgen.weiß@", "@müller.de"),
  // so that no part of such an address stays in clear. The parts are not
  // bounded in the pattern (a bound repeats the alternatives in the compiled
  // code): the anchor bounds where a match starts; the top-level domain
  // keeps its bound, so that the next search starts inside a domain that
  // runs on into another address.
  auto& email = add("EMAIL", kEmailPattern);
  email.prefilter = "@";
  email.extendLeft = kEmailLocalBytes;
  email.extendLeftOverLetters = true;
  email.extendRight = kLetters;
  email.anchor = "@";
  email.anchorReach = 64;  // the local part
  email.inPlace = standsAsEmail;

  // In any grouping and case, as long as its country's numbers are.
  add("IBAN", ibanPattern()).validator = isValidIban;
  // Dotted groups only in the groupings cards are printed in (4-4-4-4 and
  // longer, 4-6-5, 4-6-4), and not out of a longer dotted run. A number
  // broken over two lines is one number; where the checksum fails, the
  // number may have taken the next line's.
  auto& card = add(
      "CREDIT_CARD",
      R"re(\b[0-9](?:[0-9 \-]|[ ]?\r?\n){11,21}[0-9]\b|(?<![0-9]\.)\b[0-9]{4}\.(?:[0-9]{4}\.[0-9]{4}\.[0-9]{1,7}|[0-9]{6}\.[0-9]{4,5})\b(?!\.[0-9]))re");
  card.validator = isCardNumber;
  card.inPlace = standsAsCard;
  card.withoutTail = R"re(\b[0-9](?:[0-9 \-]{11,21})[0-9]\b)re";
  add("ITIN", R"re(\b9[0-9]{2}-[0-9]{2}-[0-9]{4}\b)re");
  // The United States' number, then the United Kingdom's National
  // Insurance number, the German pension insurance number, the Italian
  // codice fiscale and the French NIR, each with or without the spaces
  // that group it; the validator checks what each has to check.
  add("SSN",
      R"re(\b(?:[0-9]{3}-[0-9]{2}-[0-9]{4})re"
      R"re(|[A-CEGHJ-PR-TW-Z][A-CEGHJ-NPR-TW-Z] ?[0-9]{2} ?[0-9]{2} ?[0-9]{2} ?[A-D])re"
      R"re(|[0-9]{2} ?[0-9]{6} ?[A-Z] ?[0-9]{3})re"
      R"re(|[A-Z]{6}[0-9LMNP-V]{2}[ABCDEHLMPRST][0-9LMNP-V]{2}[A-Z][0-9LMNP-V]{3}[A-Z])re"
      R"re(|[1-478] ?[0-9]{2} ?[0-9]{2} ?(?:[0-9]{2}|2[AB]) ?[0-9]{3} ?[0-9]{3} ?[0-9]{2})\b)re")
      .validator = isValidNationalNumber;
  add("EIN", R"re(\b[0-9]{2}-[0-9]{7}\b)re");
  // Four numbers out of a longer dotted run ("03.18.09.37.61", a phone
  // number) are no address, and taking them would leave the rest in clear.
  auto& ipv4 = add("IP_ADDRESS", R"re((?<![0-9]\.)\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}\b(?!\.[0-9]))re");
  ipv4.validator = isPlausibleIpv4;
  ipv4.inPlace = standsAsIpv4;
  // IPv6, in full or with one run of groups left out ("2001:db8::1"). The
  // match stands apart from letters, digits, colons and a dot before it, and
  // runs on into no further group; the validator counts the groups and keeps
  // out code ("ab::12", "x[1::2]") and hardware addresses.
  auto& ipv6 = add(
      "IP_ADDRESS",
      R"re((?<![0-9A-Za-z:.])(?:[0-9A-Fa-f]{1,4}(?::{1,2}[0-9A-Fa-f]{1,4}){1,7}(?:::)?|::[0-9A-Fa-f]{1,4}(?::{1,2}[0-9A-Fa-f]{1,4}){0,6})(?![0-9A-Za-z]|::?[0-9A-Za-z]|\.[0-9]))re");
  ipv6.validator = isPlausibleIpv6;
  ipv6.prefilter = ":";
  // A colon follows the first group of at most four digits, or starts the match.
  ipv6.anchor = ":";
  ipv6.anchorReach = 4;
  add("CRYPTO_WALLET", R"re(\b0x[a-fA-F0-9]{40}\b)re").prefilter = "0x";
  add("CRYPTO_WALLET", R"re(\bbc1[qpzry9x8gf2tvdw0s3jn54khce6mua7l]{25,39}\b)re").prefilter = "bc1";

  // The writings of Germany, France, Italy, Spain, Poland, the
  // Netherlands, the United Kingdom and the United States, one alternative
  // each, tried in this order at a start: international with spaces or
  // hyphens; international with the trunk zero or the area code in
  // brackets, slashes or dots ("+49 (0)170 ...", "+49/170/...",
  // "+33.6.12..."); the area code in brackets; the trunk zero, a code of two
  // to five digits and a space, hyphen or slash ("0711 / 123456"); French
  // groups of two ("06 12 34 56 78"); a one-digit code as in Rome and Milan
  // ("06 1234 5678"); a Dutch mobile ("06-27318465"); a national number
  // without separators ("01701234567"); three, three and four digits ("212
  // 555 0100", "1-212-555-0100"); an Italian mobile; a Spanish number in
  // three and three twos ("612 48 73 95"); a Spanish or Polish number in
  // three threes ("512-874-396"); a Spanish or Polish area code of two
  // digits, three and two twos ("22 123 45 67"); digits given to a phone's
  // key, international without the plus ("msisdn=491701234567"). The
  // Spanish and Polish numbers begin as those countries' mobiles and
  // landlines do.
  // None follows "#", which marks a ticket or order number; the validator
  // turns away dates and order numbers these shapes share. Only the key
  // starts with a letter: where one stands, the writings are not tried.
  auto& phone = add(
      "PHONE",
      R"re((?:(?<!#)(?=[0-9+(])(?:(?:\+|00)[1-9][0-9 \-]{7,20}[0-9])re"
      R"re(|(?:\+|00)[1-9][0-9]{0,3}(?:(?:[ \-.]| ?/ ?)?\([0-9]{1,5}\)(?:[ \-.]| ?/ ?)?|[ \-.]| ?/ ?)[0-9](?:(?:[ \-.]| ?/ ?)?[0-9]){5,16})re"
      R"re(|\(0?[0-9]{2,5}\)[ \-]?[0-9][0-9 \-]{4,18}[0-9])re"
      R"re(|\b0[0-9]{2,5}(?:[ \-]| ?/ ?)[0-9][0-9 \-/]{4,18}[0-9])re"
      R"re(|(?<![0-9][ .\-])\b0[1-9]([ .\-])[0-9]{2}(?:\1[0-9]{2}){3}\b(?![ .\-][0-9]))re"
      R"re(|\b0[1-9][ /](?:[0-9]{3,4} [0-9]{4}|[0-9]{6,8})\b(?![ \-/.][0-9]))re"
      R"re(|(?<![0-9][\-/.])\b06-[0-9]{8}\b(?![\-/.][0-9]))re"
      R"re(|(?<![\-/.])\b0[1-9][0-9]{8,10}\b(?![\-/.][0-9]))re"
      R"re(|(?<![0-9]\.)\b(?:1[ .\-])?[0-9]{3}[ .\-][0-9]{3}[ .\-][0-9]{4}\b(?!\.[0-9]))re"
      R"re(|(?<![0-9][\-/.])\b3[0-9]{2}[ \-][0-9]{6,7}\b(?![ \-/.][0-9]))re"
      R"re(|(?<![0-9][ .\-])\b(?:6[0-9]|7[1-4]|8[0-9]|9[1-8])[0-9]([ .\-])[0-9]{2}\2[0-9]{2}\2[0-9]{2}\b(?![ .\-][0-9]))re"
      R"re(|(?<![0-9][ .\-])\b(?:45|5[0137]|6[0-9]|7[1-489]|8[0-9]|9[1-8])[0-9]([ \-])[0-9]{3}\3[0-9]{3}\b(?![ .\-][0-9]))re"
      R"re(|(?<![0-9][ .\-])\b(?:1[2-8]|2[2-59]|3[2-4]|4[1-468]|5[245689]|6[1-35-8]|7[14-7]|8[1-79]|9[1-8]))re"
      R"re(([ \-])[0-9]{3}\4[0-9]{2}\4[0-9]{2}\b(?![ .\-][0-9]))re"
      R"re()|)re" VELMORA_PHONE_KEY_DIGITS R"re())re");
  phone.leftBoundary = true;
  phone.minDigits = 7;
  phone.validator = isPlausiblePhone;
  phone.inPlace = standsAsPhone;

  add("MY_NUMBER", R"re(\b[0-9]{4}[ \-]?[0-9]{4}[ \-]?[0-9]{4}\b)re").contextWords =
      "マイナンバー|個人番号|my number|mynumber|my-number";

  auto& street = add(
      "STREET_ADDRESS",
      R"re((?:(?:[A-Z]|\xC3[\x84\x96\x9C])(?:[A-Za-z0-9_\-]|\xC3[\x84\x96\x9C\x9F\xA4\xB6\xBC]){1,80}(?:[Ss]tra\xC3\x9Fe|[Ss]trasse|[Ss]tr\.)|(?:[A-Z]|\xC3[\x84\x96\x9C])(?:[A-Za-z0-9_\-]|\xC3[\x84\x96\x9C\x9F\xA4\xB6\xBC]){3,80}[ ](?:Stra\xC3\x9Fe|Strasse|Str\.))[ ]+[0-9]{1,4}[A-Za-z]?\b)re");
  street.leftBoundary = true;
  street.prefilter = "tr";
  // The "tr" of the street word follows at most a two-byte capital, 80
  // two-byte letters, a space and "S".
  street.anchor = "tr";
  street.anchorReach = 164;

  auto& passport =
      add("PASSPORT", R"re(\b(?:[A-Z][0-9]{8}|[A-Z]{2}[0-9]{7}|[CFGHJKLMNPRTVWXYZ][0-9A-Z]{8})\b)re");
  passport.minDigits = 6;
  passport.contextWords = "passport|reisepass|pass no|passnummer|passnr|pass-nr";

  add("IDENTITY_CARD", R"re(\b[A-Z][0-9]{9}\b)re").contextWords =
      "personalausweis|ausweisnummer|ausweis-nr|identity card|id card|national id";
  // "hrerschein" is a word tail: it also catches a capitalised "Führerschein",
  // whose umlaut the ASCII lowering leaves alone.
  add("DRIVERS_LICENSE", R"re(\b(?:[A-Z][0-9]{7,8}|[0-9]{11,12})\b)re").contextWords =
      "driver|driving licence|driving license|hrerschein|fahrerlaubnis";
  add("TAX_ID", R"re(\b[0-9]{11}\b)re").contextWords = "steuer|tax id|tax-id|taxid|idnr|id-nr";
  add("POSTAL_CODE", R"re(\b[0-9]{5}\b)re").contextWords = "plz|postleitzahl|postal code|zip";
  add("BANK_ACCOUNT", R"re(\b[0-9]{7}\b)re").contextWords =
      "bank account|account no|account number|kontonummer|konto-nr|kontonr";

  // The callout stands for the look-ahead (?=[A-Za-z0-9\-/:]*[0-9]). Written as
  // a look-ahead it rescans the rest of the run from every word start, which
  // is quadratic on long runs such as "a-b-c-..."; DigitAheadCache answers the
  // same question with one scan per run.
  auto& legal = add(
      "LEGAL_REF",
      R"re(\b(?:[0-9]{1,3} [A-Z]{1,3} [0-9]{1,5}/[0-9]{2,4}|(?C)[A-Za-z0-9]+(?:[\-/:][A-Za-z0-9]+){1,4}|[0-9]{4,})\b)re");
  legal.contextWords = "case no|case number|docket|aktenzeichen|az. |file no";
  legal.contextWindow = 16;
  return rules;
}

#undef VELMORA_PHONE_KEY_DIGITS

bool isDigitRunByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         c == '-' || c == '/' || c == ':';
}

bool digitAheadCallout(size_t position, void* data) {
  return static_cast<DigitAheadCache*>(data)->digitAhead(position);
}

}  // namespace

bool DigitAheadCache::digitAhead(size_t position) {
  if (position < from_ || position >= runEnd_) {
    from_ = position;
    runEnd_ = position;
    anyDigit_ = false;
    while (runEnd_ < text_.size() && isDigitRunByte(text_[runEnd_])) {
      if (text_[runEnd_] >= '0' && text_[runEnd_] <= '9') {
        lastDigit_ = runEnd_;
        anyDigit_ = true;
      }
      ++runEnd_;
    }
  }
  return anyDigit_ && lastDigit_ >= position;
}

std::vector<CompiledPatternRule> compilePatternRules(uint32_t matchLimit) {
  std::vector<CompiledPatternRule> compiled;
  for (const PatternRule& rule : patternRules()) {
    try {
      // Patterns without a callout never call it.
      Regex regex(rule.pattern, matchLimit, digitAheadCallout);
      std::optional<Regex> withoutTail;
      if (!rule.withoutTail.empty()) withoutTail.emplace(rule.withoutTail, matchLimit);
      compiled.push_back({&rule, std::move(regex), std::move(withoutTail)});
    } catch (const std::exception&) {
      // A row that does not compile is left out; the others still protect.
    }
  }
  return compiled;
}

const std::vector<PatternRule>& patternRules() {
  static const std::vector<PatternRule> rules = buildRules();
  return rules;
}

const std::vector<CompiledPatternRule>& compiledPatternRules() {
  static const std::vector<CompiledPatternRule> compiled =
      compilePatternRules(Regex::kDefaultMatchLimit);
  return compiled;
}

ContextWordIndex::ContextWordIndex(const std::vector<CompiledPatternRule>& rules)
    : rules_(rules.size()) {
  for (size_t i = 0; i < rules.size(); ++i) {
    std::string_view words = rules[i].rule->contextWords;
    while (!words.empty()) {
      const size_t bar = std::min(words.find('|'), words.size());
      const std::string_view word = words.substr(0, bar);
      if (word.size() == 1) singleBytes_.push_back({0, word, i});
      if (word.size() >= 2) {
        const auto pair = static_cast<uint16_t>(static_cast<unsigned char>(word[0]) << 8 |
                                                static_cast<unsigned char>(word[1]));
        keywords_.push_back({pair, word, i});
        pairs_.set(pair);
      }
      words.remove_prefix(std::min(bar + 1, words.size()));
    }
  }
  std::stable_sort(keywords_.begin(), keywords_.end(),
                   [](const Keyword& a, const Keyword& b) { return a.pair < b.pair; });
}

std::vector<bool> ContextWordIndex::present(std::string_view lowered) const {
  std::vector<bool> found(rules_, false);
  for (const Keyword& k : singleBytes_) {
    if (lowered.find(k.word[0]) != std::string_view::npos) found[k.rule] = true;
  }
  if (keywords_.empty() || lowered.size() < 2) return found;
  const auto* bytes = reinterpret_cast<const unsigned char*>(lowered.data());
  for (size_t i = 0; i + 1 < lowered.size(); ++i) {
    const auto pair = static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]);
    if (!pairs_.test(pair)) continue;
    auto k = std::lower_bound(keywords_.begin(), keywords_.end(), pair,
                              [](const Keyword& a, uint16_t p) { return a.pair < p; });
    for (; k != keywords_.end() && k->pair == pair; ++k) {
      if (!found[k->rule] && lowered.size() - i >= k->word.size() &&
          lowered.compare(i, k->word.size(), k->word) == 0) {
        found[k->rule] = true;
      }
    }
  }
  return found;
}

bool containsAnyKeyword(std::string_view text, std::string_view keywords) {
  if (text.empty()) return false;
  size_t from = 0;
  while (from <= keywords.size()) {
    const size_t bar = std::min(keywords.find('|', from), keywords.size());
    // glibc's memmem beats find's memchr-and-compare by far on keywords whose
    // first letter is common, and the whole text is searched once per rule.
    if (bar > from &&
        memmem(text.data(), text.size(), keywords.data() + from, bar - from) != nullptr) {
      return true;
    }
    from = bar + 1;
  }
  return false;
}

}  // namespace velmora
