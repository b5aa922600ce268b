#include "detect/tokenizer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "records/tests/temp_dir.h"

namespace velmora {
namespace tokenizer_test {

using nlohmann::json;
using records_test::TempDir;

const std::string kMarker = "\xE2\x96\x81";

// A tokenizer file with <bos> = 0, <eos> = 1 and then the given tokens.
class TokenizerFile {
 public:
  explicit TokenizerFile(const std::vector<std::string>& tokens, json merges = json::array(), json extra = {}) {
    json vocab = {{"<bos>", 0}, {"<eos>", 1}};
    for (const std::string& token : tokens) vocab[token] = static_cast<int>(vocab.size());
    json model = {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}};
    if (extra.is_object()) model.update(extra);
    write(json{{"model", model}}.dump());
  }
  explicit TokenizerFile(const std::string& text) { write(text); }

  std::string path() const { return dir_.path("tokenizer.json"); }
  Tokenizer load() const { return Tokenizer::load(path()); }
  int32_t id(const std::string& token) const { return ids_.at(token); }

 private:
  void write(const std::string& text) {
    std::ofstream(path()) << text;
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_object() && parsed.contains("model") && parsed["model"].contains("vocab")) {
      for (const auto& [token, id] : parsed["model"]["vocab"].items()) {
        if (id.is_number_integer()) ids_[token] = id.get<int32_t>();
      }
    }
  }
  TempDir dir_;
  std::map<std::string, int32_t> ids_;
};

struct Token {
  std::string text;
  size_t start;
  size_t end;
  bool operator==(const Token&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Token& t) {
  return out << "{" << t.text << " " << t.start << ".." << t.end << "}";
}

// The tokens of `text` by their vocabulary text ("?" for id -1).
std::vector<Token> encoded(const TokenizerFile& file, const Tokenizer& tokenizer, std::string_view text) {
  std::map<int32_t, std::string> names;
  const json vocab = json::parse(std::ifstream(file.path()))["model"]["vocab"];
  for (const auto& [token, id] : vocab.items()) names[id.get<int32_t>()] = token;
  std::vector<Token> out;
  for (const TokenSpan& span : tokenizer.encode(text)) {
    out.push_back({span.id < 0 ? "?" : names.at(span.id), span.start, span.end});
  }
  return out;
}

TEST(Utf8CodePointOffsets, LeadBytesDecideTheLength) {
  EXPECT_EQ(utf8CodePointOffsets(""), (std::vector<size_t>{0}));
  EXPECT_EQ(utf8CodePointOffsets("a\xC3\xA9 b"), (std::vector<size_t>{0, 1, 3, 4, 5}));
  // A stray continuation byte counts as one; a cut-short sequence ends at the end.
  EXPECT_EQ(utf8CodePointOffsets("\xA9x\xE2\x96"), (std::vector<size_t>{0, 1, 2, 4}));
}

TEST(TokenizerEncode, SpacesOpenWordsWithTheMarker) {
  const TokenizerFile file({kMarker, "a", "b"});
  const Tokenizer tokenizer = file.load();
  const std::string m = kMarker;
  EXPECT_TRUE(tokenizer.encode("").empty());
  EXPECT_EQ(encoded(file, tokenizer, " "), (std::vector<Token>{{m, 0, 0}, {m, 0, 1}}));
  EXPECT_EQ(encoded(file, tokenizer, "ab "), (std::vector<Token>{{m, 0, 0}, {"a", 0, 1}, {"b", 1, 2}, {m, 2, 3}}));
  EXPECT_EQ(encoded(file, tokenizer, "a  b"),
            (std::vector<Token>{{m, 0, 0}, {"a", 0, 1}, {m, 1, 2}, {m, 2, 3}, {"b", 3, 4}}));
  EXPECT_EQ(encoded(file, tokenizer, " a"), (std::vector<Token>{{m, 0, 0}, {m, 0, 1}, {"a", 1, 2}}));
  // Tabs and line feeds are no word breaks: without a token, no byte token
  // and no unk they come out as id -1.
  EXPECT_EQ(encoded(file, tokenizer, "a\tb"), (std::vector<Token>{{m, 0, 0}, {"a", 0, 1}, {"?", 1, 2}, {"b", 2, 3}}));
  EXPECT_EQ(tokenizer.bosId(), 0);
  EXPECT_EQ(tokenizer.eosId(), 1);
}

TEST(TokenizerEncode, UnknownCodePointsFallBackToBytesThenUnk) {
  const TokenizerFile file({"<0xC3>", "<0xA9>", "x", "<unk>"});
  const Tokenizer tokenizer = file.load();
  // No marker in the vocabulary: words start empty.
  EXPECT_EQ(encoded(file, tokenizer, "\xC3\xA9x"),
            (std::vector<Token>{{"<0xC3>", 0, 1}, {"<0xA9>", 0, 1}, {"x", 1, 2}}));
  EXPECT_EQ(encoded(file, tokenizer, "\xC3\xB6"), (std::vector<Token>{{"<0xC3>", 0, 1}, {"<unk>", 0, 1}}));

  const TokenizerFile custom({"<0x0A>", "[UNK]"}, json::array(), {{"unk_token", "[UNK]"}});
  EXPECT_EQ(encoded(custom, custom.load(), "\nz"), (std::vector<Token>{{"<0x0A>", 0, 1}, {"[UNK]", 1, 2}}));
}

TEST(TokenizerEncode, MergesByRankLeftmostFirstAndStopAtAMissingToken) {
  struct Case {
    std::vector<std::string> vocab;
    json merges;
    std::string text;
    std::vector<Token> expected;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "c", "ab"}, {"a b", "b c"}, "abc", {{"ab", 0, 2}, {"c", 2, 3}}},
      {{"a", "b", "c", "ab", "abc"}, {"a b", "b c", "ab c"}, "abc", {{"abc", 0, 3}}},
      // a+b ranks first but "ab" is no token: the word stops merging, although b+c would.
      {{"a", "b", "c", "bc"}, {"a b", "b c"}, "abc", {{"a", 0, 1}, {"b", 1, 2}, {"c", 2, 3}}},
      // A string without a space uses no rank; array entries count like strings.
      {{"a", "b", "c", "bc"}, {"abc", json::array({"b", "c"}), "a b"}, "abc", {{"a", 0, 1}, {"bc", 1, 3}}},
      // A duplicate keeps its first rank.
      {{"a", "b", "c", "ab", "bc"}, {"a b", "b c", "a b"}, "abc", {{"ab", 0, 2}, {"c", 2, 3}}},
      // Equal ranks: the left pair first.
      {{"a", "aa"}, {"a a"}, "aaa", {{"aa", 0, 2}, {"a", 2, 3}}},
      // A pair with an unknown part is skipped without using a rank.
      {{"a", "b", "c", "ab", "bc"}, {"x y", "b c", "a b"}, "abc", {{"a", 0, 1}, {"bc", 1, 3}}},
      // The new symbol pairs first with its left neighbour, then its right.
      {{"a", "b", "c", "d", "bc", "abc", "abcd"}, {"b c", "a bc", "abc d"}, "abcd", {{"abcd", 0, 4}}},
      // Two equal pairs merge left first; the pair they then make merges last.
      {{"a", "b", "ab", "abab"}, {"a b", "ab ab"}, "abab", {{"abab", 0, 4}}},
      // A merge in one word leaves the next word alone.
      {{kMarker, "a", "b", "ab"}, {"a b"}, "ab ba", {{kMarker, 0, 0}, {"ab", 0, 2}, {kMarker, 2, 3}, {"b", 3, 4},
                                                        {"a", 4, 5}}},
      // A code point of several bytes is one symbol of its word.
      {{"\xC3\xA9", "t", "\xC3\xA9t"}, {"\xC3\xA9 t"}, "t\xC3\xA9t", {{"t", 0, 1}, {"\xC3\xA9t", 1, 3}}},
  };
  for (const Case& c : cases) {
    const TokenizerFile file(c.vocab, c.merges);
    EXPECT_EQ(encoded(file, file.load(), c.text), c.expected) << c.merges.dump();
  }
}

TEST(TokenizerEncode, MergeSplitsAStringAtItsFirstSpace) {
  const TokenizerFile file({"a", "b c", "ab c"}, {"a b c"});
  const Tokenizer tokenizer = file.load();
  // "b c" can never be a symbol of a word (a space splits words), so the
  // entry only has to load; the text encodes by single code points.
  EXPECT_EQ(encoded(file, tokenizer, "ab"), (std::vector<Token>{{"a", 0, 1}, {"?", 1, 2}}));
}

TEST(TokenizerLoad, UnusableFilesAreRejected) {
  const auto message = [](const TokenizerFile& file) {
    try {
      file.load();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("loaded");
  };
  const TokenizerFile noBos(std::string(R"({"model":{"type":"BPE","vocab":{"<eos>":0},"merges":[]}})"));
  EXPECT_EQ(message(noBos), "tokenizer.json: <bos>/<eos> missing; this checkpoint's template requires both");
  const TokenizerFile wordPiece(std::string(R"({"model":{"type":"WordPiece","vocab":{},"merges":[]}})"));
  EXPECT_EQ(message(wordPiece), "tokenizer.json: only BPE is supported, got 'WordPiece'");
  const TokenizerFile untyped(std::string(R"({"model":{"vocab":{},"merges":[]}})"));
  EXPECT_EQ(message(untyped), "tokenizer.json: only BPE is supported, got '(none)'");
  const TokenizerFile broken(std::string(R"({"model":)"));
  EXPECT_EQ(message(broken), "tokenizer.json: not valid JSON");
  EXPECT_THROW(Tokenizer::load("/nonexistent/tokenizer.json"), std::runtime_error);

  // Members of the wrong kind, or missing, never load.
  for (const std::string text : {
           R"({"model":{"type":"BPE","merges":[]}})",
           R"({"model":{"type":"BPE","vocab":{"<bos>":0,"<eos>":1}}})",
           R"({"model":{"type":"BPE","vocab":{"<bos>":"0","<eos>":1},"merges":[]}})",
           R"({"model":{"type":"BPE","vocab":{"<bos>":0,"<eos>":1},"merges":[["a",1]]}})",
           R"({"model":{"type":"BPE","vocab":{"<bos>":0,"<eos>":1},"merges":[],"unk_token":null}})",
           R"({"model":"BPE"})",
           R"([1])",
       }) {
    EXPECT_ANY_THROW(TokenizerFile(text).load()) << text;
  }
}

// Hostile files end the load with one line and never crash or wait: deep
// nesting where the reader would copy or recurse, files that are no regular
// file, files past the size limit.
TEST(TokenizerLoad, HostileFilesAreRefusedWithTheReason) {
  const auto message = [](const std::string& path) {
    try {
      Tokenizer::load(path);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("loaded");
  };
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  const TokenizerFile deepModel(R"({"model":{"type":"BPE","vocab":{"<bos>":0,"<eos>":1},"merges":[],"x":)" + deep +
                                "}}");
  EXPECT_EQ(message(deepModel.path()), "tokenizer.json: nesting deeper than 512 levels");
  const TokenizerFile deepElsewhere(R"({"added_tokens":)" + deep + "}");
  EXPECT_EQ(message(deepElsewhere.path()), "tokenizer.json: nesting deeper than 512 levels");
  // 512 levels are allowed: the document, the model and 510 more.
  const TokenizerFile atTheLimit(R"({"model":{"type":"BPE","vocab":{"<bos>":0,"<eos>":1},"merges":[],"x":)" +
                                 std::string(510, '[') + std::string(510, ']') + "}}");
  EXPECT_EQ(message(atTheLimit.path()), "loaded");

  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.path("tokenizer.json").c_str(), 0600), 0);
  EXPECT_EQ(message(dir.path("tokenizer.json")), "tokenizer.json: not a regular file");
  std::filesystem::create_directory(dir.path("folder"));
  EXPECT_EQ(message(dir.path("folder")), "folder: not a regular file");
  EXPECT_EQ(message("/dev/zero"), "zero: not a regular file");
  EXPECT_TRUE(message("/nonexistent/tokenizer.json").starts_with("tokenizer.json: cannot be opened ("));
  // Sparse: no disk is spent on it.
  std::filesystem::create_directory(dir.path("big"));
  std::ofstream(dir.path("big/tokenizer.json")) << "{}";
  std::filesystem::resize_file(dir.path("big/tokenizer.json"), (uint64_t{256} << 20) + 1);
  EXPECT_EQ(message(dir.path("big/tokenizer.json")), "tokenizer.json: larger than 268435456 bytes");
}

// The reader takes exactly the JSON texts the JSON library accepts: escapes
// resolve to the token's text, and no malformed text slips through.
TEST(TokenizerLoad, ReadsJsonAsTheJsonLibraryDoes) {
  const std::string head = R"({"model":{"type":"BPE","merges":[],"vocab":{"<bos>":0,"<eos>":1,)";
  const std::vector<std::string> tails = {
      R"("\u00e9":2}})", R"("\ud83d\ude00":2}})", "\"\xC3\xA9\":2}}", R"("a\/b\"\\\b\f\n\r\t":2}} )",
      R"("x":2e0}})", R"("x":-0}})", R"("x":2}, "extra": [true, false, null, {}, [], -1.5E+3]})",
      // and what it must refuse
      R"("x":2,}})", R"("x":2}},)", R"("x":02}})", R"("x":2.}})", R"("x":.5}})", R"("x":+2}})",
      R"("x":2})", R"("\ud83d":2}})", R"("\ude00x":2}})", R"("\x":2}})", "\"\x01\":2}}", "\"\xC3\":2}}",
      "\"\xC0\xAF\":2}}", "\"\xED\xA0\x80\":2}}", "\"\xF4\x90\x80\x80\":2}}", R"("x":tru}})",
      R"("x":2}} x)", R"("x" 2}})", R"("x":2 "y":3}})", std::string("\"x\":2}}\0", 7),
  };
  for (const std::string& tail : tails) {
    const std::string text = head + tail;
    SCOPED_TRACE(text);
    const TokenizerFile file(text);
    const bool accepted = json::accept(text);
    std::string error;
    try {
      const Tokenizer tokenizer = file.load();
      if (tail.find("\\u00e9") != std::string::npos) {
        ASSERT_EQ(tokenizer.encode("\xC3\xA9").size(), 1u);
        EXPECT_EQ(tokenizer.encode("\xC3\xA9")[0].id, 2);
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error.empty(), accepted) << error;
    if (!accepted) {
      EXPECT_EQ(error, "tokenizer.json: not valid JSON");
    }
  }
}

// A text is the same token however the file spells it: merges written with
// escapes find tokens written plainly and the other way round, and of a text
// given twice the last id counts for merges and single code points alike.
TEST(TokenizerLoad, EscapedAndPlainSpellingsAreOneText) {
  const TokenizerFile file(std::string(R"({"model":{"type":"BPE","vocab":{"<bos>":0,"<eos>":1,)"
                                       R"("\u00e9":2,"t":3,"\u00e9t":4,"a":5,"b":6,"ab":7,"\u00e9":8,"q":9,"q":10},)"
                                       "\"merges\":[[\"\\u0061\",\"b\"],\"\xC3\xA9 t\"]}}"));
  const Tokenizer tokenizer = file.load();
  const auto ids = [&](std::string_view text) {
    std::vector<int32_t> out;
    for (const TokenSpan& span : tokenizer.encode(text)) out.push_back(span.id);
    return out;
  };
  EXPECT_EQ(ids("ab"), std::vector<int32_t>{7});
  EXPECT_EQ(ids("\xC3\xA9t"), std::vector<int32_t>{4});
  EXPECT_EQ(ids("\xC3\xA9"), std::vector<int32_t>{8});
  EXPECT_EQ(ids("q"), std::vector<int32_t>{10});
}

// Tables of real sizes: a hundred thousand merges, most of them written in
// the other form than the first, so that the merge table outgrows the room
// the file's first merge suggested. Every merge still ends in its token.
TEST(TokenizerLoad, LargeVocabulariesLoadEveryMerge) {
  // Code points U+0100 on, two bytes each.
  std::vector<std::string> letters;
  for (unsigned c = 0x100; c < 0x100 + 320; ++c) {
    letters.push_back({static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))});
  }
  std::vector<std::string> tokens = letters;
  json merges = json::array();
  for (const std::string& left : letters) {
    for (const std::string& right : letters) {
      tokens.push_back(left + right);
      if (merges.empty()) {
        merges.push_back(json::array({left, right}));
      } else {
        merges.push_back(left + " " + right);
      }
    }
  }
  const TokenizerFile file(tokens, merges);
  const Tokenizer tokenizer = file.load();
  size_t wrong = 0;
  for (size_t i = letters.size(); i < tokens.size(); ++i) {
    const std::vector<TokenSpan> spans = tokenizer.encode(tokens[i]);
    wrong += spans.size() != 1 || spans[0].id != file.id(tokens[i]);
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(TokenizerLoad, OutOfRangeIdsMakeTheFileUnusable) {
  // A negative id, or one near 2^31 that would size the id table at
  // gigabytes, is refused instead of allocated.
  for (const std::string id : {"-1", "2147483647", "2147483000", "1e12", "-4294967296.5"}) {
    const TokenizerFile file(R"({"model":{"type":"BPE","vocab":{"<bos>":0,"<eos>":1,"x":)" + id +
                             R"(},"merges":[]}})");
    EXPECT_THROW(file.load(), std::runtime_error) << id;
  }
  // Integers keep their low 32 bits, fractions are cut, booleans count as numbers.
  const TokenizerFile file(std::string(
      R"({"model":{"type":"BPE","vocab":{"<bos>":4294967296,"<eos>":true,"x":2.9},"merges":[]}})"));
  const Tokenizer tokenizer = file.load();
  EXPECT_EQ(tokenizer.bosId(), 0);
  EXPECT_EQ(tokenizer.eosId(), 1);
  ASSERT_EQ(tokenizer.encode("x").size(), 1u);
  EXPECT_EQ(tokenizer.encode("x")[0].id, 2);
}

TEST(Tokenizer, MovedFromHandleHoldsNothing) {
  const TokenizerFile file(std::vector<std::string>{"a"});
  Tokenizer first = file.load();
  Tokenizer second = std::move(first);
  EXPECT_EQ(second.encode("a").size(), 1u);
  EXPECT_TRUE(first.encode("a").empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(first.bosId(), -1);
}

}  // namespace
}  // namespace velmora
