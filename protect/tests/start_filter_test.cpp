#include "protect/start_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velmora {
namespace start_filter_test {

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

// Every kernel this processor runs, the plain one included.
std::vector<StartFilter::Kernel> kernels() {
  std::vector<StartFilter::Kernel> result = {StartFilter::Kernel::kPlain};
  if (StartFilter::bestKernel() >= StartFilter::Kernel::kAvx2) result.push_back(StartFilter::Kernel::kAvx2);
  if (StartFilter::bestKernel() >= StartFilter::Kernel::kAvx512) result.push_back(StartFilter::Kernel::kAvx512);
  return result;
}

StartFilter buildFilter(const std::vector<std::string>& starts, StartFilter::Kernel kernel) {
  StartFilter filter;
  filter.build({starts.begin(), starts.end()}, kernel);
  EXPECT_EQ(filter.kernel(), kernel);
  return filter;
}

TEST(StartFilter, NeverPassesOverAPossibleStart) {
  for (const auto kernel : kernels()) {
    SCOPED_TRACE(static_cast<int>(kernel));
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
      const StartFilter filter = buildFilter(starts, kernel);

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
}

// Hundreds of starts of several shapes fill every bucket, some judged
// further in than their first bytes, so buckets of different offsets end up
// paired for the first test of a round.
TEST(StartFilter, ManyStartsOfMixedShapes) {
  std::mt19937 random(5);
  std::vector<std::string> starts;
  const char* const names[] = {"Jonas", "Lena", "Maximilian", "Ida", "Weber", "Krause", "Hagenbr\xC3\xBC"};
  for (int k = 0; k < 400; ++k) {
    const std::string number = std::to_string(100000 + random() % 900000);
    switch (k % 5) {
      case 0: starts.push_back(std::string(names[random() % 7]).substr(0, 3 + random() % 5)); break;
      case 1: starts.push_back("user" + number); break;
      case 2: starts.push_back("+1 555 " + number.substr(0, 2)); break;
      case 3: starts.push_back("PER" + number); break;
      default: starts.push_back("192.0." + number.substr(0, 2)); break;
    }
  }
  const char* const words[] = {"the ", "user ", "said ", "Jon ", "Lenas ", "PE ", "192 ", "\xC3\xA9t\xC3\xA9 ", "+1 ", "Ida. "};
  for (const auto kernel : kernels()) {
    SCOPED_TRACE(static_cast<int>(kernel));
    const StartFilter filter = buildFilter(starts, kernel);
    for (int round = 0; round < 20; ++round) {
      std::string text;
      const size_t length = 200 + random() % 3000;
      while (text.size() < length) {
        text += random() % 8 == 0 ? starts[random() % starts.size()] : std::string(words[random() % 10]);
      }
      SCOPED_TRACE(round);
      expectNoStartPassedOver(filter, starts, text);
    }
  }
}

// One start at every position of a filler that nothing can begin in: across
// the edges of the 32- and 64-byte rounds, cut off by the end of the text,
// judged further in than its first bytes ("user1234"), one and two bytes
// long, with bytes of 0x80 and above, in plain ASCII and among other
// non-ASCII text.
TEST(StartFilter, FindsAStartWhereverItLies) {
  const std::vector<std::string> starts = {"user1234", "Jonas", "I", "+1", "\xC3\xA9t\xC3\xA9",
                                           "\xE6\x97\xA5x", "http://e"};
  std::string dots;
  while (dots.size() < 200) dots += "\xC2\xB7";
  for (const auto kernel : kernels()) {
    const StartFilter filter = buildFilter(starts, kernel);
    for (const std::string& filler : {std::string(200, '-'), dots}) {
      for (const auto& start : starts) {
        for (size_t at = 0; at < 150; ++at) {
          SCOPED_TRACE(std::to_string(static_cast<int>(kernel)) + " " + start + " at " + std::to_string(at));
          std::string text = filler;
          text.replace(at, start.size(), start);
          const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
          for (const size_t from : {size_t{0}, at / 2, at}) {
            ASSERT_EQ(filter.next(bytes, from, text.size()), at) << "from " << from;
          }
          EXPECT_EQ(filter.next(bytes, at + 1, text.size()), text.size());
          // Cut by the end of the text, what is left of the start may go on.
          for (size_t cut = at + 1; cut < at + start.size(); ++cut) {
            ASSERT_EQ(filter.next(bytes, 0, cut), at) << "cut at " << cut;
          }
          expectNoStartPassedOver(filter, starts, text);
        }
      }
    }
  }
}

TEST(StartFilter, PassesOverTextThatCannotBeginAMatch) {
  const std::vector<std::string> starts = {"user1234", "Jonas", "Ida", "+1 555 0"};
  for (const auto kernel : kernels()) {
    const StartFilter filter = buildFilter(starts, kernel);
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
}

TEST(StartFilter, WithoutStartsFindsNothing) {
  for (const auto kernel : kernels()) {
    const StartFilter filter = buildFilter({}, kernel);
    const std::string text(100, 'a');
    EXPECT_EQ(filter.next(reinterpret_cast<const uint8_t*>(text.data()), 0, text.size()), text.size());
  }
}

}  // namespace
}  // namespace velmora
