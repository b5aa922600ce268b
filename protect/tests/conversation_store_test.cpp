#include "protect/conversation_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "observe/tests/strict_json_edges.h"
#include "protect/key_provider.h"
#include "protect/rewrite_memo.h"
#include "protect/vault_store.h"
#include "records/tests/sql_probe.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace conversation_store_test {

using Json = nlohmann::json;
using records_test::SqlProbe;
using records_test::TempDir;

// The key computed the long way: FNV-1a over the concatenated parts.
std::string digestOf(std::string_view bytes) {
  uint64_t value = 0x14650fb0739d0383ULL;
  for (const char c : bytes) {
    value ^= static_cast<unsigned char>(c);
    value *= 0x100000001b3ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(value));
  return out;
}

// The value less every prompt-cache marker, as the key reads it.
Json withoutCacheMarkers(Json value) {
  if (value.is_object()) value.erase("cache_control");
  if (value.is_structured()) {
    for (Json& child : value) child = withoutCacheMarkers(std::move(child));
  }
  return value;
}

// A chat body with `count` user/assistant messages; message i says "m<i>".
std::string chatBody(int count, const std::string& model = "claude-x", const std::string& system = "be brief") {
  Json body = {{"model", model}, {"system", system}, {"messages", Json::array()}};
  for (int i = 0; i < count; ++i) {
    // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on "m" + a temporary.
    const std::string content = std::string("m").append(std::to_string(i));
    body["messages"].push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", content}});
  }
  return body.dump();
}

TEST(ConversationKey, DigestsLabelModelSystemAndFirstMessage) {
  // Out-of-order members, non-ASCII text, numbers and escapes in both the
  // system prompt and the first message: the key follows the library's
  // compact, sorted serialisation byte for byte.
  const std::string system = R"([{"type":"text","text":"Sé breve \"ja\"\n","cache_control":{"type":"ephemeral"}}])";
  const std::string first = R"({"role":"user","content":[{"type":"text","text":"Grüße 🌍","z":1.5e3,"a":[null,true,-0.25,12345678901234]}]})";
  const std::string body = R"({"stream":true,"system":)" + system + R"(,"messages":[)" + first +
                           R"(,{"role":"assistant","content":"later"}],"model":"claude-x"})";
  EXPECT_EQ(conversationKeyFromBody("cli", body),
            digestOf("cli" + std::string("claude-x") + withoutCacheMarkers(Json::parse(system)).dump() +
                     Json::parse(first).dump()));
  EXPECT_EQ(conversationKey("cli", "/v1/messages", Protocol::AnthropicMessages, body),
            conversationKeyFromBody("cli", body));

  EXPECT_EQ(conversationKeyFromBody("", "not json"), "14650fb0739d0383");
  EXPECT_EQ(conversationKeyFromBody("app", R"({"model":7,"system":null})"), digestOf("appnull"));
}

TEST(ConversationKey, SameConversationSameKey) {
  const std::string base = conversationKeyFromBody("cli", chatBody(1));
  EXPECT_EQ(conversationKeyFromBody("cli", chatBody(5)), base);  // only appended messages

  const std::map<std::string, std::string> differing = {
      {"model", chatBody(1, "claude-y")},
      {"system", chatBody(1, "claude-x", "be thorough")},
      {"first message", R"({"model":"claude-x","system":"be brief","messages":[{"role":"user","content":"hi"}]})"},
  };
  for (const auto& [what, body] : differing) {
    SCOPED_TRACE(what);
    EXPECT_NE(conversationKeyFromBody("cli", body), base);
  }
  EXPECT_NE(conversationKeyFromBody("other-app", chatBody(1)), base);
}

// A client that marks its newest blocks for the provider's prompt cache
// moves the markers every turn, off the first message and within the
// system prompt: the conversation stays the same.
TEST(ConversationKey, MovedCacheMarkersKeepTheKey) {
  const auto body = [](bool systemMarked, bool firstMarked, int count) {
    Json system = Json::array({{{"type", "text"}, {"text", "be brief"}}, {{"type", "text"}, {"text", "and kind"}}});
    system[systemMarked ? 1 : 0]["cache_control"] = {{"type", "ephemeral"}};
    Json messages = Json::array();
    for (int i = 0; i < count; ++i) {
      Json block = {{"type", "text"}, {"text", "m" + std::to_string(i)}};
      if ((i == 0 && firstMarked) || (i > 0 && i + 2 >= count)) block["cache_control"] = {{"type", "ephemeral"}};
      messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", Json::array({block})}});
    }
    return Json{{"model", "claude-x"}, {"system", system}, {"messages", messages}}.dump();
  };
  const std::string first = conversationKeyFromBody("cli", body(false, true, 1));
  EXPECT_EQ(conversationKeyFromBody("cli", body(false, true, 2)), first);
  EXPECT_EQ(conversationKeyFromBody("cli", body(false, false, 3)), first);
  EXPECT_EQ(conversationKeyFromBody("cli", body(true, false, 5)), first);
  // The marker's name alone as a text is the user's.
  EXPECT_NE(conversationKeyFromBody("cli", R"({"messages":[{"content":"cache_control"}]})"),
            conversationKeyFromBody("cli", R"({"messages":[{"content":""}]})"));
}

TEST(ConversationKey, BodiesWithoutAConversationShareTheLabelKey) {
  const std::string labelOnly = digestOf("cli");
  for (const char* body : {"", "not json", "[1,2]", "\"text\"", R"({"a":1} trailing)", "{\"messages\":[\xff]}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(conversationKeyFromBody("cli", body), labelOnly);
    EXPECT_EQ(countMessages(body), 0u);
  }
}

TEST(ConversationKey, MessagesOrInputArray) {
  struct Case {
    const char* name;
    const char* body;
    std::string digestInput;
    uint64_t count;
  };
  const Case cases[] = {
      {"messages", R"({"messages":[{"a":1},{"b":2}],"input":["x"]})", R"(cli{"a":1})", 2},
      {"empty messages stops the search", R"({"messages":[],"input":["x"]})", "cli", 0},
      {"messages not an array", R"({"messages":{"a":1},"input":["x","y","z"]})", R"(cli"x")", 3},
      {"input only", R"({"input":[[1,2]]})", "cli[1,2]", 1},
      {"neither", R"({"prompt":"x"})", "cli", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conversationKeyFromBody("cli", c.body), digestOf(c.digestInput));
    EXPECT_EQ(countMessages(c.body), c.count);
  }
}

TEST(ConversationKey, WebAppUsesTheConversationIdFromThePath) {
  struct Case {
    const char* path;
    const char* digestInput;
  };
  const Case cases[] = {
      {"/api/organizations/o1/chat_conversations/abc-123/completion?render=1", "webabc-123"},
      {"/api/organizations/o1/chat_conversations/abc-123", "webabc-123"},
      {"/api/organizations/o1/chat_conversations//completion", "web"},
      {"/api/organizations/o1/completion", "web"},
      {"/api/completion?next=/chat_conversations/abc", "web"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The body plays no part.
    EXPECT_EQ(conversationKey("web", c.path, Protocol::ClaudeWebCompletion, chatBody(2)), digestOf(c.digestInput));
  }
}

// The web app's other calls on a conversation (its title, its name) share
// its chat's key; the one that creates it names it in its body.
TEST(ConversationKey, WebAppsOtherCallsShareTheirConversationsKey) {
  struct Case {
    const char* path;
    std::string body;
    std::string digestInput;
  };
  const Case cases[] = {
      {"/api/organizations/o1/chat_conversations/abc-123/title", R"({"message_content":"hi"})", "webabc-123"},
      {"/api/organizations/o1/chat_conversations/abc-123?tree=True", R"({"name":"hi"})", "webabc-123"},
      {"/api/organizations/o1/chat_conversations", R"({"uuid":"abc-123","name":"hi"})", "webabc-123"},
      {"/api/organizations/o1/chat_conversations/", R"({"name":"hi","uuid":"abc-123"})", "webabc-123"},
      // Without an id anywhere, as any other body.
      {"/api/organizations/o1/chat_conversations", R"({"name":"hi"})", "web"},
      {"/api/organizations/o1/chat_conversations", R"({"uuid":7})", "web"},
      {"/api/organizations/o1/projects", R"({"uuid":"abc-123"})", "web"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + c.body);
    EXPECT_EQ(conversationKey("web", c.path, Protocol::Unknown, c.body), digestOf(c.digestInput));
  }
  // Only the chat's own calls and those of no known protocol.
  EXPECT_EQ(conversationKey("web", "/x/chat_conversations/abc-123/title", Protocol::OpenAiChat, chatBody(2)),
            conversationKeyFromBody("web", chatBody(2)));
}

// A first message nested far deeper than any real one must neither crash the
// worker nor collapse into the label-only key.
TEST(ConversationKey, DeeplyNestedMessageIsDigestedWithoutRecursion) {
  const int depth = 300'000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  const std::string body = R"({"model":"m","messages":[)" + nested + R"(,"second"]})";
  const std::string key = conversationKeyFromBody("cli", body);
  EXPECT_EQ(key, digestOf("clim" + nested));
  EXPECT_EQ(countMessages(body), 2u);
}

// The key and the count as a full parse of the body gives them: the library's
// document, where a repeated member holds its last value.
std::pair<std::string, uint64_t> fromDocument(std::string_view app, std::string_view body) {
  const Json document = Json::parse(body, nullptr, false);
  std::string parts(app);
  if (!document.is_object()) return {digestOf(parts), 0};
  if (const auto model = document.find("model"); model != document.end() && model->is_string()) {
    parts += model->get<std::string>();
  }
  if (const auto system = document.find("system"); system != document.end()) {
    parts += withoutCacheMarkers(*system).dump();
  }
  uint64_t count = 0;
  for (const char* name : {"messages", "input"}) {
    const auto messages = document.find(name);
    if (messages == document.end() || !messages->is_array()) continue;
    if (!messages->empty()) parts += withoutCacheMarkers(messages->front()).dump();
    count = messages->size();
    break;
  }
  return {digestOf(parts), count};
}

TEST(ConversationKey, ReadingTheBodyAgreesWithTheFullDocument) {
  const std::string deepAfterFirst =
      R"({"model":"m","messages":[{"role":"user","content":"hi"},)" + std::string(80, '[') + std::string(80, ']') +
      R"(],"system":"s"})";
  const std::string bodies[] = {
      // Repeated members: the last one counts, whatever it holds.
      R"({"model":"a","model":7,"messages":[1]})",
      R"({"model":{"model":"x"},"model":"b","messages":[1]})",
      R"({"system":{"b":1,"a":2,"b":[3]},"system":"plain","messages":[1]})",
      R"({"system":"first","system":{"z":null,"b":1,"a":{"y":2,"x":3,"y":4}},"messages":[1]})",
      R"({"messages":[{"a":1}],"messages":"gone","input":["x","y"]})",
      R"({"messages":[{"a":1}],"messages":[],"input":["x"]})",
      R"({"messages":"no","messages":[{"b":2},3,4],"input":["x"]})",
      R"({"input":[{"first":1}],"input":[{"second":2},{}]})",
      R"({"messages":[{"role":"user","content":"a","role":"assistant"}]})",
      // Names that only look like the members, or sit deeper.
      R"({"mess\u0061ges":[{"a":1},2],"\u006dodel":"escaped"})",
      R"({"Messages":[1],"MODEL":"x","payload":{"model":"in","messages":[1,2,3],"system":"in"}})",
      R"({"messages":[{"messages":[1,2,3,4],"model":"inner","system":"inner"}],"system":null})",
      R"([{"model":"m","messages":[1,2]}])",
      // Not an object, or not JSON.
      "\"text\"", "42", "null", "true", "{}", " \t\r\n{ } \n",
      R"({"messages":[1,2],})", R"({"messages":[1,2]} {})", R"({"messages":[1,2)",
      R"({"messages":["\ud800"]})", "{\"messages\":[\"a\x01\"]}", R"({"messages":[1e400]})",
      R"({"messages":[01]})", R"({"messages":[-]})", R"({"messages":[NaN]})", R"({"messages":[1] /* c */})",
      "{\"messages\":[\"\xc3\x28\"]}", "{\"messages\":[\"\xed\xa0\x80\"]}", "\xef\xbb\xbf{\"messages\":[1]}",
      // Values as a document holds them, written back in its own way.
      R"({"model":"cl\u00e9\n","system":[{"t":"S\u00e9 \"ja\"\/\u0001","n":[1.0,1E2,-0,-0.0,12345678901234567890,1e-7]}],"messages":[{"b":"\ud83c\udf0d","a":"Grüße"}]})",
      R"({"model":"claude-x","messages":[{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]},{"role":"assistant","content":"x"}]})",
      R"({"system":[{"cache\u005fcontrol":{"t":1.5},"a":1}],"messages":[{"cache_control":[1e3],"c":[{"cache_control":null}]}]})",
      deepAfterFirst,
      R"( {"system" : {"b" : 1} , "messages" : [ {"x" : [1, {}]} , 2 , "3" ] , "model" : "m" } )",
      R"({"messages":[[]],"input":[[],{}],"x":{"y":[{"z":[]}]}})",
      R"({"messages":[1,]})", R"({"messages":[1],,"a":1})", R"({"a" 1})", R"({"a":})", R"({,})", "{",
      R"({"messages":[1])", R"({"a":{"b":[{"c":}]}})", R"({"messages":[1]]})", R"({"messages":[1}})",
      "{\"messages\":[1],\"system\":\"a\tb\"}", "{\"mes\x01sages\":[1]}",
      R"({"messages":[)" + std::string(300, '[') + std::string(300, ']') + "]}",
  };
  // Near misses inside a string and as a number: the library takes some and
  // refuses others.
  const char* strings[] = {
      "\xc0\x80", "\xe0\x80\x80", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xf0\x8f\xbf\xbf", "\xf0\x90\x80\x80",
      "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xc2", "\xe2\x82", "\xf0\x9f\x8c", "\x80",
      "\x7f", "\xc3\xa9\xe2\x82\xac", R"(\x)", R"(\u12)", R"(\u12G4)", R"(\uD800\u0041)", R"(\uDC00)",
      R"(\uD800\uDC00)", R"(\uDBFF\uDFFF)", R"(\uD800)", R"(\uD800\)", R"(\')", R"(\u0000\/\b\f\n\r\t\"\\)",
      R"(\)",
  };
  const std::string numbers[] = {"-0",   "0.5",   ".5",   "5.",    "1e5", "1.5E+2", "00", "-01", "1.e3",
                                 "-",    "-a",    "+1",   "0x10",  "1x",  "tru",    "nul", "falsey",
                                 std::string(300, '9'), std::string(400, '9'), "-" + std::string(299, '9') + ".5"};
  std::vector<std::string> all = observe_test::strictJsonEdgeBodies();
  all.insert(all.end(), std::begin(bodies), std::end(bodies));
  for (const char* text : strings) {
    all.push_back(std::string(R"({"model":"m","messages":[")") + text + R"(",2]})");
  }
  for (const std::string& number : numbers) all.push_back(R"({"messages":[)" + number + R"(,{"a":1}]})");
  for (const std::string& body : all) {
    SCOPED_TRACE(body);
    const auto [key, count] = fromDocument("cli", body);
    EXPECT_EQ(conversationKeyFromBody("cli", body), key);
    EXPECT_EQ(countMessages(body), count);
  }
}

class ConversationStoreTest : public ::testing::Test {
 protected:
  ConversationStoreTest() { restart(); }

  // Drops the in-memory states and reopens the database, as a new daemon.
  void restart() {
    conversations.reset();
    vaultStore.reset();
    vaultStore = std::make_unique<VaultStore>(dir.path("vault.sqlite"), keys, VaultDurability::Background);
    conversations = std::make_unique<ConversationStore>(vaultStore.get());
  }

  ConversationState& state(const std::string& body, uint64_t& known, int64_t now = 1000) {
    return conversations->stateFor("cli", "/v1/messages", Protocol::AnthropicMessages, body, known, now);
  }

  int64_t storedRows() { return SqlProbe(dir.path("vault.sqlite")).integer("SELECT COUNT(*) FROM vault_entries").value(); }

  TempDir dir;
  FileKeyProvider keys{dir.path("")};
  std::unique_ptr<VaultStore> vaultStore;
  std::unique_ptr<ConversationStore> conversations;
};

TEST_F(ConversationStoreTest, MessagesBecomeKnownOnlyOnceCommitted) {
  uint64_t known = 99;
  ConversationState& first = state(chatBody(3), known);
  EXPECT_EQ(known, 0u);
  EXPECT_EQ(first.key, conversationKeyFromBody("cli", chatBody(3)));
  conversations->commitMessages(first);

  ConversationState& second = state(chatBody(5), known);
  EXPECT_EQ(&second, &first);
  EXPECT_EQ(known, 3u);
  // That protection failed (refused, cancelled, ...): no commit. The resend
  // is checked again from the same point.
  EXPECT_EQ(&state(chatBody(5), known), &first);
  EXPECT_EQ(known, 3u);
  conversations->commitMessages(first);

  // The same count again (an edited or regenerated last message): all but
  // the newest message is known, so the new text is checked.
  state(chatBody(5), known);
  EXPECT_EQ(known, 4u);
  EXPECT_EQ(conversations->size(), 1);

  // A new conversation starts at 0.
  state(chatBody(5, "claude-y"), known);
  EXPECT_EQ(known, 0u);
  EXPECT_EQ(conversations->size(), 2);
}

TEST_F(ConversationStoreTest, FewerMessagesStartTheConversationAfresh) {
  uint64_t known = 0;
  ConversationState& s = state(chatBody(4), known);
  s.vault.insert("Alice Smith", "Dana Doe");
  s.cache.put("m0", {});
  conversations->commitMessages(s);
  conversations->persist(s, 1000);

  state(chatBody(2), known);
  EXPECT_EQ(known, 0u);
  EXPECT_TRUE(s.vault.byOriginal.empty());
  // What the strings were found to hold does not depend on the map: another
  // session sending the shorter history has its strings analysed once.
  EXPECT_EQ(s.cache.size(), 1u);
  EXPECT_NE(s.cache.find("m0"), nullptr);
  EXPECT_EQ(storedRows(), 1);  // what was saved stays saved

  // The reset itself is known to be at 0: a failed protection of the shorter
  // request is followed by a resend that is checked in full again.
  state(chatBody(2), known);
  EXPECT_EQ(known, 0u);
  conversations->commitMessages(s);
  state(chatBody(3), known);
  EXPECT_EQ(known, 2u);
}

TEST_F(ConversationStoreTest, StateIsLoadedOnceFromTheVaultStore) {
  uint64_t known = 0;
  ConversationState& s = state(chatBody(1), known);
  s.vault.insert("Alice Smith", "Dana Doe");
  conversations->persist(s, 1000);

  restart();
  ConversationState& loaded = state(chatBody(2), known);
  EXPECT_EQ(known, 0u);
  EXPECT_EQ(loaded.vault.originalFor("Dana Doe"), "Alice Smith");

  // After a reset the saved pairs are not brought back.
  conversations->commitMessages(loaded);
  state(chatBody(1), known);
  EXPECT_TRUE(loaded.vault.byOriginal.empty());
  state(chatBody(2), known);
  EXPECT_TRUE(loaded.vault.byOriginal.empty());
}

// A reset conversation may give a pseudonym to someone else; after a restart
// it must still restore to the original it stood for first.
TEST_F(ConversationStoreTest, ResetThenRestartKeepsEachPseudonymToOneOriginal) {
  uint64_t known = 0;
  ConversationState& s = state(chatBody(3), known);
  s.vault.insert("Alice Smith", "Dana Doe");
  conversations->commitMessages(s);
  conversations->persist(s, 1000);

  state(chatBody(1), known);  // reset
  ASSERT_EQ(s.vault.assignPseudonym("Bob Jones", "Dana Doe", "Bob Jones", nullptr), "Dana Doe");
  conversations->persist(s, 2000);

  restart();
  ConversationState& loaded = state(chatBody(1), known);
  EXPECT_EQ(loaded.vault.originalFor("Dana Doe"), "Alice Smith");
  EXPECT_EQ(loaded.vault.pseudonymFor("Bob Jones"), std::nullopt);
  EXPECT_EQ(loaded.vault.byOriginal.size(), 1u);
}

TEST_F(ConversationStoreTest, PersistWritesOnlyMapsWithPairs) {
  uint64_t known = 0;
  ConversationState& s = state(chatBody(1), known);
  conversations->persist(s, 1000);
  EXPECT_EQ(SqlProbe(dir.path("vault.sqlite")).integer("SELECT COUNT(*) FROM vault_scopes"), 0);

  ConversationStore monitorOnly(nullptr);
  ConversationState& unsaved =
      monitorOnly.stateFor("cli", "/v1/messages", Protocol::AnthropicMessages, chatBody(1), known, 1000);
  unsaved.vault.insert("Alice Smith", "Dana Doe");
  monitorOnly.persist(unsaved, 1000);
  EXPECT_EQ(storedRows(), 0);

  s.vault.insert("Alice Smith", "Dana Doe");
  conversations->persist(s, 1000);
  EXPECT_EQ(storedRows(), 1);
}

// A request that adds no pair is not saved (its commit would sync the log
// for nothing) until the scope's last-seen time is due; a new pair, also
// after a reset, is saved at once.
TEST_F(ConversationStoreTest, UnchangedMapsAreNotSavedAgainUntilLastSeenIsDue) {
  uint64_t known = 0;
  ConversationState& s = state(chatBody(3), known);
  s.vault.insert("Alice Smith", "Dana Doe");
  const auto lastSeen = [&] {
    return SqlProbe(dir.path("vault.sqlite")).integer("SELECT last_seen_at_ms FROM vault_scopes").value_or(-1);
  };
  conversations->persist(s, 1000);
  EXPECT_EQ(lastSeen(), 1000);
  conversations->persist(s, 2000);
  EXPECT_EQ(lastSeen(), 1000);
  ASSERT_EQ(s.vault.assignPseudonym("Bob Jones", "Eve Roe", "Bob Jones", nullptr), "Eve Roe");
  conversations->persist(s, 3000);
  EXPECT_EQ(lastSeen(), 3000);
  EXPECT_EQ(storedRows(), 2);
  conversations->persist(s, 3000 + ConversationStore::kLastSeenRefreshMs);
  EXPECT_EQ(lastSeen(), 3000 + ConversationStore::kLastSeenRefreshMs);

  // Back in the conversation: the map starts afresh with as many pairs.
  state(chatBody(1), known);
  s.vault.insert("Carol King", "Fay Poe");
  s.vault.insert("Dan Wu", "Gil Tam");
  conversations->persist(s, 70000);
  EXPECT_EQ(storedRows(), 4);
}

// The protector lists what it adds, and those pairs alone are saved; a pair
// that came in any other way makes the whole map go, so none is left out.
TEST_F(ConversationStoreTest, EveryNewPairIsSavedWhetherListedOrNot) {
  uint64_t known = 0;
  ConversationState& s = state(chatBody(3), known);
  conversations->commitMessages(s);
  const auto assign = [&](const std::string& original, const std::string& pseudonym) {
    ASSERT_EQ(s.vault.assignPseudonym(original, pseudonym, original, nullptr), pseudonym);
    s.unsavedPairs.emplace_back(original, pseudonym);
  };
  assign("Alice Smith", "Dana Doe");
  conversations->persist(s, 1000);
  EXPECT_TRUE(s.unsavedPairs.empty());
  EXPECT_EQ(storedRows(), 1);

  assign("Bob Jones", "Eve Roe");
  s.vault.insert("Carol King", "Fay Poe");
  conversations->persist(s, 2000);
  EXPECT_EQ(storedRows(), 3);

  // Listed before a reset, gone from the map after it.
  assign("Dan Wu", "Gil Tam");
  state(chatBody(1), known);
  ASSERT_TRUE(s.vault.byOriginal.empty());
  assign("Ed Poe", "Hal Ray");
  conversations->persist(s, 3000);
  EXPECT_EQ(SqlProbe(dir.path("vault.sqlite")).integer("SELECT COUNT(*) FROM vault_entries WHERE pseudonym = 'Hal Ray'"),
            1);
  EXPECT_TRUE(s.unsavedPairs.empty());
}

// Later requests of the conversation carry the pseudonyms of every saved
// pair, so they wait for the newest sync that wrote any.
TEST_F(ConversationStoreTest, TheStateKeepsTheSyncItsNewestPairsWaitFor) {
  uint64_t known = 0;
  ConversationState& s = state(chatBody(1), known);
  conversations->persist(s, 1000);
  EXPECT_EQ(s.pendingSync.syncer, nullptr);

  s.vault.insert("Alice Smith", "Dana Doe");
  conversations->persist(s, 1000);
  const PendingSync first = s.pendingSync;
  ASSERT_NE(first.syncer, nullptr);
  // Only the last-seen time is written.
  conversations->persist(s, 1000 + ConversationStore::kLastSeenRefreshMs);
  EXPECT_EQ(s.pendingSync.sequence, first.sequence);

  ASSERT_EQ(s.vault.assignPseudonym("Bob Jones", "Eve Roe", "Bob Jones", nullptr), "Eve Roe");
  conversations->persist(s, 90000);
  EXPECT_GT(s.pendingSync.sequence, first.sequence);
}

// First forms are in the vault store as soon as they are kept, whether the
// turn added a pair or not, so that no stop loses them before the request
// leaves; they come back after a restart.
TEST_F(ConversationStoreTest, FirstFormsAreWrittenAsTheyAreKept) {
  const auto sentRows = [&] {
    return SqlProbe(dir.path("vault.sqlite")).integer("SELECT COUNT(*) FROM vault_sent").value_or(-1);
  };
  const auto literal = [](std::string_view raw) {
    SentLiteral out;
    out.key = RewriteMemo::keyOf(raw, false);
    out.path = "/messages/0/content";
    out.raw = raw;
    return out;
  };
  const auto sentAgain = [](ConversationState& s, std::string_view raw) {
    return s.sent.find(RewriteMemo::keyOf(raw, false), "/messages/0/content", raw, false) != nullptr;
  };
  uint64_t known = 0;
  ConversationState& s = state(chatBody(1, "a"), known);
  conversations->keepSent(s, {literal("Müller meldet sich morgen.")}, 1000);
  EXPECT_EQ(sentRows(), 1);
  EXPECT_TRUE(sentAgain(s, "Müller meldet sich morgen."));

  s.vault.insert("Karl-Heinz Müller", "Otto Brandt");
  s.unsavedPairs.emplace_back("Karl-Heinz Müller", "Otto Brandt");
  conversations->persist(s, 2000);
  conversations->keepSent(s, {literal("Bis morgen.")}, 3000);
  ConversationState& other = state(chatBody(1, "b"), known, 3000);
  conversations->keepSent(other, {literal("Grüße.")}, 3000);
  EXPECT_EQ(sentRows(), 3);

  restart();
  ConversationState& reloaded = state(chatBody(1, "a"), known, 9000000);
  for (const std::string_view raw : {"Müller meldet sich morgen.", "Bis morgen."}) {
    EXPECT_TRUE(sentAgain(reloaded, raw)) << raw;
  }
  EXPECT_FALSE(sentAgain(reloaded, "Grüße."));
}

TEST_F(ConversationStoreTest, ClearCachesEmptiesEveryCacheOnly) {
  uint64_t known = 0;
  ConversationState& a = state(chatBody(1, "a"), known);
  ConversationState& b = state(chatBody(1, "b"), known);
  for (ConversationState* s : {&a, &b}) {
    s->cache.put("text", {});
    s->vault.insert("Alice Smith", "Dana Doe");
  }
  conversations->commitMessages(a);
  conversations->clearCaches();
  EXPECT_EQ(a.cache.size(), 0u);
  EXPECT_EQ(b.cache.size(), 0u);
  EXPECT_EQ(a.vault.byOriginal.size(), 1u);
  EXPECT_EQ(a.lastMessages.size(), 1u);
}

TEST_F(ConversationStoreTest, PurgeIdleRemovesStatesSeenBeforeTheLimit) {
  uint64_t known = 0;
  state(chatBody(1, "old"), known, 900);
  state(chatBody(1, "now"), known, 1000);
  state(chatBody(1, "future"), known, 1100);
  EXPECT_EQ(conversations->purgeIdle(1000, 0), 1);
  EXPECT_EQ(conversations->size(), 2);
  EXPECT_EQ(conversations->purgeIdle(INT64_MAX, INT64_MAX - 2000), 2);
  EXPECT_EQ(conversations->size(), 0);
}

// States idle past the limit go, checked at most once per interval; one
// that comes back is loaded again with its saved pairs and checked in full.
TEST_F(ConversationStoreTest, IdleStatesAreDroppedAndComeBackFromTheVaultStore) {
  constexpr int64_t kLimit = ConversationStore::kIdleLimitMs;
  constexpr int64_t kInterval = ConversationStore::kPurgeIntervalMs;
  const int64_t start = 1000;
  uint64_t known = 0;
  ConversationState& idle = state(chatBody(2, "idle"), known, start);
  idle.vault.insert("Alice Smith", "Dana Doe");
  idle.cache.put("m0", {});
  conversations->commitMessages(idle);
  conversations->persist(idle, start);

  state(chatBody(1, "busy"), known, start + kLimit);  // idle exactly at the limit: kept
  EXPECT_EQ(conversations->size(), 2);
  state(chatBody(1, "busy"), known, start + kLimit + kInterval - 1);  // too soon for another look
  EXPECT_EQ(conversations->size(), 2);
  state(chatBody(1, "busy"), known, start + kLimit + kInterval);
  EXPECT_EQ(conversations->size(), 1);

  ConversationState& back = state(chatBody(3, "idle"), known, start + kLimit + kInterval);
  EXPECT_EQ(known, 0u);
  EXPECT_EQ(back.vault.originalFor("Dana Doe"), "Alice Smith");
  EXPECT_EQ(back.cache.size(), 0u);
  EXPECT_EQ(conversations->size(), 2);
}

// An automaton over a few pairs is built for each answer and not kept; one
// over many is kept and handed out again until a pair is added.
TEST(ConversationStoreWithoutVault, OnlyARestoreAutomatonOverManyPairsIsKept) {
  for (const size_t pairs : {size_t{1}, kKeptAutomatonPatterns - 1, kKeptAutomatonPatterns}) {
    SCOPED_TRACE(pairs);
    ConversationState state;
    for (size_t k = 0; k < pairs; ++k) state.vault.insert("orig" + std::to_string(k), "ps" + std::to_string(k) + "x");
    const auto first = restoreAutomatonFor(state);
    ASSERT_NE(first, nullptr);
    MatchState match;
    std::string restored = first->replace(match, "see ps0x.");
    restored += first->finish(match);
    EXPECT_EQ(restored, "see orig0.");
    const bool kept = pairs >= kKeptAutomatonPatterns;
    EXPECT_EQ(state.restore != nullptr, kept);
    EXPECT_EQ(restoreAutomatonFor(state) == first, kept);
    state.vault.insert("newest", "psnew");
    const auto grown = restoreAutomatonFor(state);
    EXPECT_NE(grown, first);
    match = MatchState{};
    restored = grown->replace(match, "psnew");
    restored += grown->finish(match);
    EXPECT_EQ(restored, "newest");
  }
}

// Pairs the protector lists grow the kept automaton where it is; one that an
// exchange still holds stays as it was.
TEST(ConversationStoreWithoutVault, ListedPairsGrowTheKeptRestoreAutomaton) {
  const auto restore = [](const RestoreAutomaton& automaton, std::string_view text) {
    MatchState match;
    std::string out = automaton.replace(match, text);
    return out + automaton.finish(match);
  };
  ConversationState state;
  for (size_t k = 0; k < kKeptAutomatonPatterns; ++k) {
    state.vault.insert("orig" + std::to_string(k), "ps" + std::to_string(k) + "x");
  }
  auto first = restoreAutomatonFor(state);
  state.vault.insert("newest", "psnew");
  state.unsavedPairs.emplace_back("newest", "psnew");
  auto second = restoreAutomatonFor(state);
  EXPECT_NE(second, first);
  EXPECT_EQ(restore(*first, "psnew ps1x"), "psnew orig1");
  EXPECT_EQ(restore(*second, "psnew ps1x"), "newest orig1");

  first.reset();
  const RestoreAutomaton* address = second.get();
  second.reset();
  state.vault.insert("Anna Berg", "Lena Kurz", true);
  state.unsavedPairs.emplace_back("Anna Berg", "Lena Kurz");
  const auto third = restoreAutomatonFor(state);
  EXPECT_EQ(third.get(), address);
  EXPECT_EQ(restore(*third, "Lena Kurz, Kurz, psnew"), "Anna Berg, Berg, newest");
}

TEST(ConversationStoreWithoutVault, KeepsEveryState) {
  ConversationStore store(nullptr);
  uint64_t known = 0;
  ConversationState& first = store.stateFor("cli", "/v1/messages", Protocol::AnthropicMessages,
                                            chatBody(1, "first"), known, 0);
  first.vault.insert("Alice Smith", "Dana Doe");
  store.stateFor("cli", "/v1/messages", Protocol::AnthropicMessages, chatBody(1, "second"), known,
                 100 * ConversationStore::kIdleLimitMs);
  EXPECT_EQ(store.size(), 2);
  EXPECT_EQ(first.vault.originalFor("Dana Doe"), "Alice Smith");
}

}  // namespace
}  // namespace velmora
