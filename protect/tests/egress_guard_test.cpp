#include "protect/egress_guard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace egress_guard_test {

using Names = std::vector<std::string>;

Vault vaultOf(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Vault vault;
  for (const auto& [original, pseudonym] : pairs) vault.insert(original, pseudonym);
  return vault;
}

TEST(SplitLeaksByRewritability, SortsByTheFieldsThatHoldThem) {
  struct Case {
    const char* name;
    Protocol protocol;
    std::string body;
    Names rewritable;
    Names frozen;
    Names fetched = {};
  };
  const Case cases[] = {
      {"nothing known in the body", Protocol::AnthropicMessages,
       R"({"messages":[{"role":"user","content":"hello"}]})", {}, {}},
      {"message and metadata", Protocol::AnthropicMessages,
       R"({"metadata":{"note":"for Anna Berg"},"messages":[{"role":"user","content":"Anna Berg"}]})",
       {"Anna Berg"}, {}},
      {"metadata only", Protocol::AnthropicMessages,
       R"({"metadata":{"note":"for Anna Berg"},"messages":[{"role":"user","content":"hi"}]})", {}, {"Anna Berg"}},
      // The provider reads a tool's description and a stop sequence as it
      // reads the messages: they are rewritten like them.
      {"tool description only", Protocol::AnthropicMessages,
       R"({"tools":[{"name":"t","description":"for Anna Berg"}],"messages":[{"role":"user","content":"hi"}]})",
       {"Anna Berg"}, {}},
      {"stop sequence", Protocol::OpenAiChat, R"({"stop":"Anna Berg","messages":[]})", {"Anna Berg"}, {}},
      // A URL the provider fetches cannot be rewritten; one of a message
      // the conversation sent before went out so already.
      {"image URL", Protocol::OpenAiChat,
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x.org/i.png?for=Anna%20Berg"}}]}]})",
       {}, {}, {"Anna Berg"}},
      {"image source URL", Protocol::AnthropicMessages,
       R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"url","url":"https://x.org/Anna Berg.png"}}]}]})",
       {}, {}, {"Anna Berg"}},
      {"image URL and the message", Protocol::OpenAiResponses,
       R"({"input":[{"role":"user","content":[{"type":"input_text","text":"Anna Berg"},)"
       R"({"type":"input_image","image_url":"https://x.org/i.png?for=Anna+Berg"}]}]})",
       {"Anna Berg"}, {}},
      {"data URL", Protocol::OpenAiChat,
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:text/plain,Anna Berg"}}]}]})",
       {}, {"Anna Berg"}},
      // A number of a tool's input counts as a whole, as it is rewritten.
      {"card as a number of a tool's input", Protocol::AnthropicMessages,
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","input":{"card":4111111111111111}}]}]})",
       {"4111111111111111"}, {}},
      {"card inside a longer number", Protocol::AnthropicMessages,
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","input":{"n":41111111111111112}}]}]})",
       {}, {}},
      {"card as a number elsewhere", Protocol::AnthropicMessages,
       R"({"max_tokens":4111111111111111,"messages":[]})", {}, {}},
      {"only as a key", Protocol::AnthropicMessages,
       R"({"messages":[{"role":"user","content":"hi","metadata":{"Anna Berg":1}}]})", {}, {}},
      // A tool's input is the tool's: its member names and its "id" are
      // rewritten, so an original there is grounds to refuse.
      {"as a key of a tool's input", Protocol::AnthropicMessages,
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","input":{"Anna Berg":1}}]}]})",
       {"Anna Berg"}, {}},
      {"as a tool input's id", Protocol::AnthropicMessages,
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","input":{"id":"Anna Berg"}}]}]})",
       {"Anna Berg"}, {}},
      {"split across two strings", Protocol::AnthropicMessages,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"Anna"},{"type":"text","text":" Berg"}]}]})",
       {}, {}},
      {"escaped in a message", Protocol::OpenAiChat,
       R"({"messages":[{"role":"user","content":"ask Jos\u00e9 Garc\u00eda"}]})", {"José García"}, {}},
      {"escaped in metadata", Protocol::OpenAiChat,
       R"({"metadata":{"note":"see https:\/\/x.org\/p"},"messages":[]})", {}, {"https://x.org/p"}},
      {"raw and escaped both count", Protocol::OpenAiChat,
       R"({"tools":[{"description":"Anna Berg"}],"messages":[{"role":"user","content":"\u0041nna Berg\n"}]})",
       {"Anna Berg"}, {}},
      {"unknown protocol rewrites its texts", Protocol::Unknown,
       R"({"message_content":"Anna Berg","recent_titles":[]})", {"Anna Berg"}, {}},
      {"unknown protocol keeps its identifiers", Protocol::Unknown,
       R"({"uuid":"Anna Berg","name":"hi"})", {}, {"Anna Berg"}},
      {"web app attachment text", Protocol::ClaudeWebCompletion,
       R"({"attachments":[{"extracted_content":"Anna Berg","file_type":"application/pdf"}]})", {"Anna Berg"}, {}},
      {"walk fails after the leak", Protocol::AnthropicMessages,
       R"({"messages":[{"role":"user","content":"Anna Berg"}]} junk)", {"Anna Berg"}, {}},
  };
  const Vault vault = vaultOf({{"Anna Berg", "Lena Kurz"},
                               {"José García", "Max Weber"},
                               {"https://x.org/p", "https://example.com/p000001"},
                               {"4111111111111111", "4000 0000 0000 1234"}});
  // A given index finds the same as one the guard works out itself, in
  // whole or in part.
  RestoreAutomaton originals;
  std::array<bool, 256> held{};
  std::vector<RestorePattern> patterns;
  for (const auto& [original, pseudonym] : vault.byOriginal) {
    patterns.push_back({original, original, false});
    markBytes(held, original, pseudonym);
  }
  originals.build(patterns);
  const OriginalsIndex given{&originals, nullptr, &held};
  const OriginalsIndex automatonOnly{&originals, nullptr, nullptr};
  const OriginalsIndex bytesOnly{nullptr, nullptr, &held};
  // An automaton with more than the originals, told which are.
  RestoreAutomaton withParts;
  patterns.push_back({"Anna", "Lena", true});
  patterns.push_back({"Berg", "Kurz", true});
  withParts.build(patterns);
  const OriginalsIndex partsLeftOut{&withParts, [](size_t pattern) { return pattern < 4; }, &held};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const OriginalsIndex* index :
         {static_cast<const OriginalsIndex*>(nullptr), &given, &automatonOnly, &bytesOnly, &partsLeftOut}) {
      const LeakSplit split = splitLeaksByRewritability(vault, c.protocol, c.body, 0, index);
      EXPECT_EQ(split.inRewritableFields, c.rewritable);
      EXPECT_EQ(split.inFrozenFields, c.frozen);
      EXPECT_EQ(split.inFetchedUrls, c.fetched);
    }
  }
  // A URL the conversation sent before goes on as it went.
  const std::string resent =
      R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x.org/?Anna%20Berg"}}]},)"
      R"({"role":"user","content":"hi"}]})";
  const LeakSplit again = splitLeaksByRewritability(vault, Protocol::OpenAiChat, resent, 1);
  EXPECT_TRUE(again.inFetchedUrls.empty());
  EXPECT_EQ(again.inFrozenFields, Names{"Anna Berg"});
  EXPECT_TRUE(splitLeaksByRewritability(Vault{}, Protocol::AnthropicMessages,
                                        R"({"messages":[{"role":"user","content":"Anna Berg"}]})", 0)
                  .inRewritableFields.empty());
}

// Matching happens on the text the provider reads: a value behind an escape
// letter is not there, one after an escaped backslash is.
TEST(SplitLeaksByRewritability, EscapesAreResolvedBeforeMatching) {
  struct Case {
    const char* name;
    std::string content;  // raw literal content
    Names rewritable;
  };
  const Case cases[] = {
      {"plain", "mail nowak@x.pl", {"nowak@x.pl"}},
      {"after a line break", "line\\nnowak@x.pl", {"nowak@x.pl"}},
      {"the n belongs to the escape", "line\\nowak@x.pl", {}},
      {"after an escaped backslash", "dir\\\\nowak@x.pl", {"nowak@x.pl"}},
      {"unicode escape", "\\u006eowak@x.pl", {"nowak@x.pl"}},
      {"inside a pseudonym", "Lena nKurz", {}},
      {"a pseudonym that begins on an escape letter covers nothing", "Lena\\nKurz", {"Kurz"}},
      {"pseudonym after an escaped backslash", "Lena\\\\nKurz", {}},
  };
  const Vault vault = vaultOf({{"nowak@x.pl", "user000001@example.com"}, {"Anna", "nKurz"}, {"Kurz", "Berg"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = R"({"messages":[{"role":"user","content":")" + c.content + R"("}]})";
    const LeakSplit split = splitLeaksByRewritability(vault, Protocol::AnthropicMessages, body, 0);
    EXPECT_EQ(split.inRewritableFields, c.rewritable);
    EXPECT_TRUE(split.inFrozenFields.empty());
  }
}

// Tool arguments and results are JSON texts the provider decodes once more:
// a value escaped in them leaves all the same.
TEST(SplitLeaksByRewritability, ValuesEscapedInAJsonTextAreFound) {
  struct Case {
    const char* name;
    std::string arguments;    // raw content of a tool call's arguments
    std::string description;  // raw content of a metadata note (never rewritten)
    Names rewritable;
    Names frozen;
  };
  const Case cases[] = {
      {"escaped character", R"({\"city\": \"M\\u00fcnchen\"})", "", {"M\xC3\xBCnchen"}, {}},
      {"escaped letter", R"({\"who\": \"H\\u0061ns Schmidt\"})", "", {"Hans Schmidt"}, {}},
      {"its backslash escaped too", R"({\"city\": \"M\u005cu00fcnchen\"})", "", {"M\xC3\xBCnchen"}, {}},
      {"in a frozen field", "", R"([\"M\\u00FCnchen\"])", {}, {"M\xC3\xBCnchen"}},
      {"the pseudonym", R"({\"city\": \"T\\u00fcbingen\"})", "", {}, {}},
      // Escapes of JSON in text that is no JSON text are read too, as the
      // text is rewritten.
      {"not a JSON text", R"(say M\\u00fcnchen)", R"(say M\\u00fcnchen)", {"M\xC3\xBCnchen"}, {}},
      {"not a JSON text, frozen", "", R"(1\t{\"city\": \"M\\u00fcnchen\"})", {}, {"M\xC3\xBCnchen"}},
      {"in a URL", R"(GET /?city=M%C3%BCnchen)", "", {"M\xC3\xBCnchen"}, {}},
      {"JSON quoted in a log line",
       R"(INFO {\\\"p\\\": \\\"{\\\\\\\"city\\\\\\\": \\\\\\\"M\\\\\\\\u00fcnchen\\\\\\\"}\\\"})", "",
       {"M\xC3\xBCnchen"}, {}},
      // A JSON text in a string of the JSON text, and deeper: each level's
      // reader decodes once more.
      {"two levels", R"({\"p\": \"{\\\"city\\\": \\\"M\\\\u00fcnchen\\\"}\"})", "", {"M\xC3\xBCnchen"}, {}},
      {"three levels",
       R"({\"p\": \"{\\\"q\\\": \\\"{\\\\\\\"who\\\\\\\": \\\\\\\"H\\\\\\\\u0061ns Schmidt\\\\\\\"}\\\"}\"})",
       "",
       {"Hans Schmidt"},
       {}},
      {"two levels in a frozen field", "", R"([\"[\\\"M\\\\u00fcnchen\\\"]\"])", {}, {"M\xC3\xBCnchen"}},
  };
  const Vault vault = vaultOf({{"M\xC3\xBCnchen", "T\xC3\xBC" "bingen"}, {"Hans Schmidt", "Brice Moguenara"}});
  const auto bodyOf = [](const Case& c) {
    return R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"arguments":")" + c.arguments +
           R"("}}]}],"metadata":{"note":")" + c.description + R"("}})";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LeakSplit split = splitLeaksByRewritability(vault, Protocol::OpenAiChat, bodyOf(c), 0);
    EXPECT_EQ(split.inRewritableFields, c.rewritable);
    EXPECT_EQ(split.inFrozenFields, c.frozen);
  }

  // A conversation's bodies come again, its pairs only ever added to: a
  // literal found clean is not read again while no pair comes, and is once
  // one does; one that holds an original is read every time.
  CleanLiterals clean;
  const Vault earlier = vaultOf({{"Hans Schmidt", "Brice Moguenara"}});
  for (const auto& c : cases) splitLeaksByRewritability(earlier, Protocol::OpenAiChat, bodyOf(c), 0, nullptr, nullptr, &clean);
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", with what was found clean before");
      const LeakSplit split =
          splitLeaksByRewritability(vault, Protocol::OpenAiChat, bodyOf(c), 0, nullptr, nullptr, &clean);
      EXPECT_EQ(split.inRewritableFields, c.rewritable);
      EXPECT_EQ(split.inFrozenFields, c.frozen);
    }
  }
}

TEST(SplitLeaksByRewritability, KnownMessagesDecideLikeTheProtector) {
  const Vault vault = vaultOf({{"Anna Berg", "Lena Kurz"}});
  const std::string body = R"({"messages":[{"role":"user","content":"Anna Berg"},{"role":"user","content":"hi"}]})";
  // A known message is still substituted, so a value left there is a leak.
  EXPECT_EQ(splitLeaksByRewritability(vault, Protocol::OpenAiChat, body, 5).inRewritableFields, Names{"Anna Berg"});
}

TEST(SplitLeaksByRewritability, ConsidersAtMost64Originals) {
  Vault vault;
  std::string text;
  for (int i = 0; i < 70; ++i) {
    char original[16];
    char pseudonym[16];
    std::snprintf(original, sizeof original, "orig%02d", i);
    std::snprintf(pseudonym, sizeof pseudonym, "P%02dQ", i);
    vault.insert(original, pseudonym);
    text += std::string(original) + " ";
  }
  const std::string body = R"({"tools":[{"description":")" + text + R"("}],"messages":[{"role":"user","content":")" +
                           text + R"("}]})";
  const LeakSplit split = splitLeaksByRewritability(vault, Protocol::AnthropicMessages, body, 0);
  ASSERT_EQ(split.inRewritableFields.size(), 64u);
  EXPECT_EQ(split.inRewritableFields.front(), "orig00");
  EXPECT_EQ(split.inRewritableFields.back(), "orig63");
  EXPECT_TRUE(split.inFrozenFields.empty());
}

// Of a large map only the originals that occur are looked at one by one,
// listed in byte order whatever order the text names them in, an original
// inside another one included.
TEST(SplitLeaksByRewritability, ListsTheOccurringOriginalsInOrder) {
  Vault vault;
  for (int i = 0; i < 500; ++i) vault.insert("value" + std::to_string(i) + "x", "P" + std::to_string(i) + "Q");
  vault.insert("Anna", "Lena");
  vault.insert("Ann", "Eva");
  const std::string body = R"({"messages":[{"role":"user","content":"value42x and Anna, value7x"}]})";
  const LeakSplit split = splitLeaksByRewritability(vault, Protocol::AnthropicMessages, body, 0);
  EXPECT_EQ(split.inRewritableFields, (Names{"Ann", "Anna", "value42x", "value7x"}));
}

// A person's given name that is also a word ("Mark", "Carol") is the word
// where a sentence begins with it and goes on in small letters: the
// rewrite leaves it there, and so does the guard. Where the text shows the
// person (a greeting, another name of a list, what people do) it is a leak.
TEST(SplitLeaksByRewritability, AGivenNameThatIsAWordLeaksOnlyAsThePerson) {
  Vault vault;
  vault.insert("Mark", "Shannon", true);
  vault.insert("Carol", "Claudia", true);
  const struct {
    const char* text;
    Names leaked;
  } cases[] = {
      {"Mark the rows in red. Carol singers came by.", {}},
      {"Done.\nMark the line, then save it.", {}},
      {"Thanks, Mark! The carol is old.", {"Mark"}},
      {"Carol and Chad will join us.", {"Carol"}},
      {"Mark said the rows are red.", {"Mark"}},
      {"Carol, can you check it?", {"Carol"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string body = R"({"messages":[{"role":"user","content":")" + std::string(c.text) + R"("}]})";
    EXPECT_EQ(splitLeaksByRewritability(vault, Protocol::AnthropicMessages, body, 0).inRewritableFields, c.leaked);
  }
}

TEST(FindKnownOriginals, SmallestFirstUpToTheLimit) {
  const Vault vault = vaultOf({{"fig", "F1x"}, {"apple", "A1x"}, {"date", "D1x"},
                               {"cherry", "C1x"}, {"banana", "B1x"}, {"elder", "E1x"}, {"grape", "G1x"}});
  const std::string text = "grape elder fig date cherry banana apple";
  EXPECT_EQ(findKnownOriginals(vault, text, 4), (Names{"apple", "banana", "cherry", "date"}));
  EXPECT_EQ(findKnownOriginals(vault, text, 0), Names{"apple"});
  EXPECT_EQ(findKnownOriginals(vault, "no fruit", 4), Names{});
}

// Bytes of an original inside a pseudonym are the pseudonym, not the
// original; anything else is a leak, to the guard of a request too. The same
// in a map large enough to find the pseudonyms that hold an original through
// its index, for originals of every length it lists differently.
TEST(FindKnownOriginals, OccurrencesInsidePseudonymsDoNotCount) {
  struct Case {
    const char* text;
    Names found;
  };
  const Case cases[] = {
      {"Lena Hoffmann called", {}},
      {"Lena Hoffmannsthal called", {}},
      {"Lena Hoffmann and Hoffmann", {"Hoffmann"}},
      {"Hoffmann", {"Hoffmann"}},
      {"Lena Hoffmann Corp", {"ann Co"}},  // reaches past the pseudonym
      {"a pseudonym equal to a later original: user000007@example.com", {}},
      {"Eve", {"Eve"}},
      {"Same", {"Same"}},  // a pair that maps a value to itself hides nothing
  };
  for (const int others : {0, 40}) {
    SCOPED_TRACE(others);
    std::vector<std::pair<std::string, std::string>> pairs = {{"Anna Berg", "Lena Hoffmann"},
                                                              {"Hoffmann", "Kurz"},
                                                              {"ann Co", "Zed"},
                                                              {"Eve", "user000007@example.com"},
                                                              {"user000007@example.com", "user000008@example.com"},
                                                              {"Same", "Same"}};
    for (int k = 0; k < others; ++k) pairs.emplace_back("other" + std::to_string(k), "Q" + std::to_string(k) + "q");
    const Vault vault = vaultOf(pairs);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(findKnownOriginals(vault, c.text, 64), c.found);
      const std::string message = R"({"messages":[{"role":"user","content":")" + std::string(c.text) + R"("}]})";
      EXPECT_EQ(splitLeaksByRewritability(vault, Protocol::AnthropicMessages, message, 0).inRewritableFields,
                c.found);
    }
    const std::string body =
        R"({"messages":[{"role":"user","content":"Lena Hoffmann"}],"metadata":{"note":"Hoffmann"}})";
    const LeakSplit split = splitLeaksByRewritability(vault, Protocol::AnthropicMessages, body, 0);
    EXPECT_TRUE(split.inRewritableFields.empty());
    EXPECT_EQ(split.inFrozenFields, Names{"Hoffmann"});
  }
}

}  // namespace
}  // namespace velmora
