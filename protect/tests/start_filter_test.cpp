#include "protect/start_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Whether a match may begin at `pos`: some start is there in full, or the
// text ends inside one (the rest may come with the next piece).
bool mayBeginAt(const std::vector<std::string>& starts, std::string_view text, size_t pos) {
  const std::string_view rest = text.substr(pos);
  for (const auto& start : starts) {
    if (rest.starts_with(start)) return true;
    if (std::string_view(start).starts_with(rest)) return true;
  }
  return false;
}

void expectNoStartPassedOver(const StartFilter& filter, const std::vector<std::string>& starts,
                             const std::string& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t found = filter.next(bytes, pos, text.size());
    ASSERT_LE(found, text.size());
    for (size_t skipped = pos; skipped < found; ++skipped) {
      ASSERT_FALSE(mayBeginAt(starts, text, skipped)) << "passed over " << skipped;
    }
    pos = found + 1;
  }
}

TEST(StartFilter, NeverPassesOverAPossibleStart) {
  std::mt19937 random(99);
  const std::string alphabet = "abcdeuser ._\xC3\xA9";
  const auto randomString = [&](size_t length) {
    std::string text;
    for (size_t k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
    return text;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> starts;
    const size_t count = 1 + random() % 40;
    for (size_t k = 0; k < count; ++k) starts.push_back(randomString(1 + random() % 8));
    StartFilter filter;
    filter.build({starts.begin(), starts.end()});

    // Mostly pieces of the starts themselves, so that near misses abound.
    std::string text;
    const size_t length = random() % 3 == 0 ? random() % 40 : 300 + random() % 700;
    while (text.size() < length) {
      if (random() % 2 == 0) {
        const std::string& start = starts[random() % starts.size()];
        text += start.substr(0, 1 + random() % start.size());
      } else {
        text += randomString(1 + random() % 4);
      }
    }
    SCOPED_TRACE(round);
    expectNoStartPassedOver(filter, starts, text);
  }
}

TEST(StartFilter, PassesOverTextThatCannotBeginAMatch) {
  const std::vector<std::string> starts = {"user1234", "Jonas", "Ida", "+1 555 0"};
  StartFilter filter;
  filter.build({starts.begin(), starts.end()});
  std::string text;
  for (int k = 0; k < 50; ++k) text += "the user said that Iowa is not in Jonestown. ";
  const size_t at = text.size();
  text += "Jonas";
  text += std::string(64, ' ');
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  EXPECT_EQ(filter.next(bytes, 0, text.size()), at);
  EXPECT_EQ(filter.next(bytes, at + 1, text.size()), text.size());
  // A start cut off by the end of the text may still continue.
  EXPECT_EQ(filter.next(bytes, 0, at + 3), at);
}

TEST(StartFilter, WithoutStartsFindsNothing) {
  StartFilter filter;
  filter.build({});
  const std::string text(100, 'a');
  EXPECT_EQ(filter.next(reinterpret_cast<const uint8_t*>(text.data()), 0, text.size()), text.size());
}

}  // namespace
}  // namespace velmora
