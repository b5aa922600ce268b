#include "protect/response_conversations.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "protect/conversation_store.h"
#include "protect/key_provider.h"
#include "protect/vault_store.h"
#include "records/tests/sql_probe.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace response_conversations_test {

using Json = nlohmann::json;
using records_test::SqlProbe;
using records_test::TempDir;

std::string responsesBody(const Json& input, const std::string& previous = "") {
  Json body = {{"model", "gpt-4o"}, {"input", input}};
  if (!previous.empty()) body["previous_response_id"] = previous;
  return body.dump();
}

// One string of input is the conversation's first message from the user:
// two unrelated ones are two conversations, and the same text sent on as a
// list stays in its conversation.
TEST(ConversationKey, InputAsOneStringIsKeyedAsItsFirstMessage) {
  const std::string key = conversationKeyFromBody("cli", responsesBody("Grüße \"an\" Anna"));
  EXPECT_NE(key, conversationKeyFromBody("cli", responsesBody("something else")));
  EXPECT_NE(key, conversationKeyFromBody("cli", responsesBody(Json::array())));
  const Json asList = Json::array({{{"role", "user"}, {"content", "Grüße \"an\" Anna"}}, {{"role", "assistant"}}});
  EXPECT_EQ(key, conversationKeyFromBody("cli", responsesBody(asList)));
  // Written with escapes, it is the same text.
  EXPECT_EQ(key, conversationKeyFromBody("cli", R"({"model":"gpt-4o","input":"Gr\u00fc\u00dfe \"an\" Anna"})"));
  EXPECT_EQ(countMessages(responsesBody("x")), 0u);
}

class ResponseConversationsTest : public ::testing::Test {
 protected:
  ResponseConversationsTest() { restart(); }

  void restart() {
    conversations.reset();
    vaultStore.reset();
    vaultStore = std::make_unique<VaultStore>(dir.path("vault.sqlite"), keys, VaultDurability::Background);
    conversations = std::make_unique<ConversationStore>(vaultStore.get());
  }

  ConversationState& state(const std::string& body, uint64_t& known, const std::string& app = "cli",
                           Protocol protocol = Protocol::OpenAiResponses) {
    return conversations->stateFor(app, "/v1/responses", protocol, body, known, 1000);
  }

  TempDir dir;
  FileKeyProvider keys{dir.path("")};
  std::unique_ptr<VaultStore> vaultStore;
  std::unique_ptr<ConversationStore> conversations;
};

TEST_F(ResponseConversationsTest, AFollowUpGoesOnInTheConversationOfItsPreviousResponse) {
  const Json history = Json::array({{{"role", "user"}, {"content", "a"}}, {{"role", "user"}, {"content", "b"}},
                                    {{"role", "user"}, {"content", "c"}}});
  uint64_t known = 0;
  ConversationState& first = state(responsesBody(history), known);
  first.vault.insert("Alice Smith", "Dana Doe");
  conversations->commitMessages(first);
  conversations->noteResponse("cli", "resp_1", first.key, 1000);

  // Fewer messages than before, but only the new ones: nothing is reset,
  // and none of them is known.
  const std::string followUp = responsesBody(Json::array({{{"role", "user"}, {"content", "d"}}}), "resp_1");
  EXPECT_EQ(&state(followUp, known), &first);
  EXPECT_EQ(known, 0u);
  conversations->commitMessages(first);
  EXPECT_EQ(&state(responsesBody("e", "resp_1"), known), &first);
  EXPECT_EQ(first.vault.originalFor("Dana Doe"), "Alice Smith");
  // The history as sent before is still known.
  state(responsesBody(history), known);
  EXPECT_EQ(known, 2u);

  // Not for another client label, another protocol, or a response never noted.
  EXPECT_NE(&state(followUp, known, "other"), &first);
  EXPECT_NE(&state(followUp, known, "cli", Protocol::OpenAiChat), &first);
  EXPECT_NE(&state(responsesBody(Json::array({{{"role", "user"}, {"content", "d"}}}), "resp_2"), known), &first);

  // After a restart the vault store knows it, by a digest: the id itself is
  // nowhere in the database.
  conversations->persist(first, 1000);
  restart();
  ConversationState& loaded = state(followUp, known);
  EXPECT_EQ(loaded.key, conversationKeyFromBody("cli", responsesBody(history)));
  EXPECT_EQ(loaded.vault.originalFor("Dana Doe"), "Alice Smith");
  SqlProbe probe(dir.path("vault.sqlite"));
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM vault_responses").value(), 1);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM vault_responses WHERE lookup LIKE '%resp_1%'").value(), 0);

  // Its row goes with the conversation.
  EXPECT_EQ(vaultStore->purge(1000 + 10, 5), 1);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM vault_responses").value(), 0);
}

TEST(ResponseConversations, KeepsTheLatestResponsesOnly) {
  ResponseConversations responses;
  for (size_t k = 0; k <= ResponseConversations::kMaxResponses; ++k) {
    responses.note("cli", "resp_" + std::to_string(k), "key" + std::to_string(k % 3));
  }
  EXPECT_EQ(responses.size(), ResponseConversations::kMaxResponses);
  EXPECT_EQ(responses.find("cli", "resp_0"), nullptr);
  ASSERT_NE(responses.find("cli", "resp_1"), nullptr);
  EXPECT_EQ(*responses.find("cli", "resp_1"), "key1");
  EXPECT_EQ(responses.find("other", "resp_1"), nullptr);
  // Noted again, a response keeps its place and takes the latest key.
  responses.note("cli", "resp_1", "key9");
  EXPECT_EQ(*responses.find("cli", "resp_1"), "key9");
  EXPECT_EQ(responses.size(), ResponseConversations::kMaxResponses);
}

}  // namespace response_conversations_test
}  // namespace velmora
