/*
 * Checks the content decoding layer: how a Content-Encoding field value maps to one readable
 * coding, and how a ContentDecoder, fed bytes through repeated decode calls and then finish,
 * rebuilds the body. The result must not depend on how the input is split. Cut, corrupted,
 * oversized or trailing input must fail with the messages checked here.
 */
#include "proxy/content_decoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

#include "proxy/tests/zlib_compress.h"

namespace velmora {
namespace {

using zlib_test::compressed;

std::string sample() {
  std::string text;
  // Each line carries a number from 0 to 10006, so the lines differ from one another. About 16,000
  // lines of roughly 18 bytes pass 300,000 bytes, and i * 7919 stays near 1.3e8, well within int.
  for (int i = 0; text.size() < 300000; ++i) text += "data: {\"n\":" + std::to_string(i * 7919 % 10007) + "}\n\n";
  return text;
}

TEST(ContentDecoding, CodingsAreReadFromTheFieldValue) {
  struct Case {
    const char* value;
    ContentCoding coding;
  };
  // An empty value means identity, and names ignore case and surrounding spaces. An identity layer
  // is skipped, so "identity, gzip" is plain gzip. Anything other than exactly one gzip or deflate
  // layer, such as two gzips, a pair with br, or an unknown name, is unreadable.
  const Case cases[] = {
      {"", ContentCoding::identity},         {"identity", ContentCoding::identity},
      {"gzip", ContentCoding::gzip},         {" GZip ", ContentCoding::gzip},
      {"x-gzip", ContentCoding::gzip},       {"deflate", ContentCoding::deflate},
      {"identity, gzip", ContentCoding::gzip}, {"br", ContentCoding::unreadable},
      {"zstd", ContentCoding::unreadable},   {"gzip, gzip", ContentCoding::unreadable},
      {"deflate, br", ContentCoding::unreadable},
  };
  for (const Case& c : cases) {
    // Names the failing field value in the test output.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(contentCodingOf(c.value), c.coding);
  }
}

// Every form decodes the same however its bytes are cut: one at a time,
// in pieces of a read, or whole; gzip of two members reads as their join.
TEST(ContentDecoding, EveryFormDecodesWhateverItsPieces) {
  const std::string text = sample();
  struct Case {
    const char* name;
    ContentCoding coding;
    std::string coded;
    std::string decoded;
  };
  const Case cases[] = {
      {"gzip", ContentCoding::gzip, compressed(text, 31), text},
      {"gzip of two members", ContentCoding::gzip, compressed(text, 31) + compressed("and more", 31), text + "and more"},
      {"zlib deflate", ContentCoding::deflate, compressed(text, 15), text},
      {"bare deflate", ContentCoding::deflate, compressed(text, -15), text},
  };
  for (const Case& c : cases) {
    // One-byte pieces force the decoder to keep its state across every call. The last size passes
    // the whole coded body in a single call.
    for (const size_t piece : {size_t{1}, size_t{1000}, size_t{65536}, c.coded.size()}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      // UINT64_MAX leaves the decoded size unbounded for these cases.
      ContentDecoder decoder(c.coding, UINT64_MAX);
      std::string out;
      for (size_t at = 0; at < c.coded.size(); at += piece) {
        ASSERT_TRUE(decoder.decode(std::string_view(c.coded).substr(at, piece), out)) << decoder.error();
      }
      EXPECT_TRUE(decoder.finish()) << decoder.error();
      // Comparing as a bool keeps a failure from printing two 300 kB strings.
      EXPECT_EQ(out == c.decoded, true);
    }
  }
}

TEST(ContentDecoding, BrokenCutOrOversizedDataIsAnError) {
  const std::string coded = compressed(sample(), 31);
  {
    ContentDecoder decoder(ContentCoding::gzip, UINT64_MAX);
    std::string out;
    // Dropping the last 8 bytes removes the gzip trailer (CRC-32 and length). decode accepts what
    // it was given, and only finish notices the body is incomplete.
    EXPECT_TRUE(decoder.decode(std::string_view(coded).substr(0, coded.size() - 8), out));
    EXPECT_FALSE(decoder.finish());
    EXPECT_EQ(decoder.error(), "gzip data ended early");
  }
  {
    std::string broken = coded;
    // The first 20 bytes, gzip header included, stay intact, so the error comes from the
    // compressed data rather than the header.
    for (size_t i = 20; i < broken.size(); ++i) broken[i] = static_cast<char>(0xff);
    ContentDecoder decoder(ContentCoding::gzip, UINT64_MAX);
    std::string out;
    EXPECT_FALSE(decoder.decode(broken, out));
    EXPECT_TRUE(decoder.error().starts_with("broken gzip data")) << decoder.error();
    // Once decode has failed, finish fails too rather than reporting a good body.
    EXPECT_FALSE(decoder.finish());
  }
  {
    ContentDecoder decoder(ContentCoding::gzip, 1000);
    std::string out;
    EXPECT_FALSE(decoder.decode(coded, out));
    EXPECT_EQ(decoder.error(), "decoded answer larger than 1000 bytes");
    // Output stops at the limit instead of growing past it before the error.
    EXPECT_LE(out.size(), 1000u);
  }
  {
    ContentDecoder decoder(ContentCoding::deflate, UINT64_MAX);
    std::string out;
    // A complete zlib stream followed by extra bytes is rejected, not decoded and silently
    // truncated.
    EXPECT_FALSE(decoder.decode(compressed("x", 15) + "trailing", out));
  }
  // Nothing at all is an empty body, not a cut one.
  ContentDecoder empty(ContentCoding::gzip, UINT64_MAX);
  EXPECT_TRUE(empty.finish());
}

}  // namespace
}  // namespace velmora
