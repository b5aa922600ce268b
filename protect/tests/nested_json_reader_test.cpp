#include "protect/nested_json_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velmora {
namespace nested_json_reader_test {

// The pieces JSON texts, the texts in their strings and escapes are made of.
const std::vector<std::string>& parts() {
  static const std::vector<std::string> pieces = {
      "{\"a\": \"", "\"", "\\\"", "\\\\\\\"", "{", "[", "}", "]", " ", "\t", "\\n", "\\/", "\\q", "T\\u00fcbingen",
      "T\\\\u00fcbingen", "Quill", "\\ud83d", "\\\\ude00", "\\ude00", "\\uD83D\\uDE00", "\\ud83d\\u0041", "\\ud83d\\",
      "\\u12", "\\uzzzz", "\\\\", "\\u005c", "\\u007b", "u0040", "@example.com", ", ", "\\u0022", "\\"};
  return pieces;
}

struct Read {
  std::string decoded;
  std::vector<JsonTextEscape> escapes;
  std::vector<JsonTextDepth> depths;
};

// The text read in the pieces `cuts` make of it, each call given what the
// last one left unread.
Read readInPieces(const std::string& text, const std::vector<size_t>& cuts) {
  NestedJsonReader reader;
  Read read;
  std::string raw;
  size_t from = 0;
  for (size_t k = 0; k <= cuts.size(); ++k) {
    const size_t to = k < cuts.size() ? cuts[k] : text.size();
    raw += text.substr(from, to - from);
    from = to;
    const size_t stop = reader.read(raw, 0, k == cuts.size(), read.decoded, &read.escapes, &read.depths, 0);
    raw.erase(0, stop);
  }
  return read;
}

void expectSameRead(const Read& a, const Read& b) {
  EXPECT_EQ(a.decoded, b.decoded);
  ASSERT_EQ(a.escapes.size(), b.escapes.size());
  for (size_t k = 0; k < a.escapes.size(); ++k) {
    EXPECT_EQ(a.escapes[k].decodedAt, b.escapes[k].decodedAt);
    EXPECT_EQ(a.escapes[k].decodedLength, b.escapes[k].decodedLength);
    EXPECT_EQ(a.escapes[k].rawLength, b.escapes[k].rawLength);
  }
  ASSERT_EQ(a.depths.size(), b.depths.size());
  for (size_t k = 0; k < a.depths.size(); ++k) {
    EXPECT_EQ(a.depths[k].decodedAt, b.depths[k].decodedAt);
    EXPECT_EQ(a.depths[k].depth, b.depths[k].depth);
  }
}

// A whole text's escapes are read at once where they stand whole; a byte at
// a time they are read as they arrive. Both read the same, with the same map.
TEST(NestedJsonReader, WholeAndByteByByteReadTheSame) {
  std::mt19937 random(23);
  for (int round = 0; round < 3000; ++round) {
    std::string text = round % 2 == 0 ? "{\"k\": \"" : "";
    const size_t count = 1 + random() % 12;
    for (size_t k = 0; k < count; ++k) text += parts()[random() % parts().size()];
    SCOPED_TRACE(text);
    std::vector<size_t> everyByte;
    for (size_t at = 1; at < text.size(); ++at) everyByte.push_back(at);
    expectSameRead(readInPieces(text, {}), readInPieces(text, everyByte));
  }
}

// Where no string holds a JSON text, one pass reads the text as the reader
// does; a string that may hold one is left to the reader.
TEST(NestedJsonReader, FlatTextsReadInOnePassAsTheReaderReadsThem) {
  const auto flat = [](const std::string& text) {
    std::string decoded = "kept ";
    const bool read = readFlatJsonText(text, decoded);
    return read ? decoded.substr(5) : decoded == "kept " ? "(declined)" : "(changed what it declined)";
  };
  EXPECT_EQ(flat(R"({"name": "J\u00fcrgen", "q": "say \"x\" \/ \q", "e": "a \ud83d\ude00 \ud83d"})"),
            "{\"name\": \"J\xC3\xBCrgen\", \"q\": \"say \"x\" / \\q\", \"e\": \"a \xF0\x9F\x98\x80 \xED\xA0\xBD\"}");
  EXPECT_EQ(flat(R"(["a", " b", ""])"), R"(["a", " b", ""])");
  for (const std::string nested :
       {R"({"payload": "{\"a\": 1}"})", R"({"p": " [1]"})", R"({"p": "\u007b\"a\": 1}"})", R"({"p": "\n{}"})",
        R"({"p": "\"quoted\""})"}) {
    EXPECT_EQ(flat(nested), "(declined)") << nested;
  }

  std::mt19937 random(29);
  int readFlat = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = round % 3 == 0 ? "{\"k\": \"" : "";
    const size_t count = 1 + random() % 12;
    for (size_t k = 0; k < count; ++k) text += parts()[random() % parts().size()];
    std::string decoded;
    if (!readFlatJsonText(text, decoded)) continue;
    ++readFlat;
    std::string expected;
    NestedJsonReader().read(text, 0, true, expected, nullptr, nullptr, 0);
    ASSERT_EQ(decoded, expected) << text;
  }
  EXPECT_GT(readFlat, 5000);
}

}  // namespace nested_json_reader_test
}  // namespace velmora
