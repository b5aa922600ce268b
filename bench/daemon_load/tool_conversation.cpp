/*
 * Builds a streaming chat request body with tools that grows to a given size. It is made of tool
 * calls and their results about one customer's billing case, carrying personal data in several
 * encodings. toolConversation starts from a system prompt, five tool definitions and one user
 * message, then appends rounds through appendRound until the dumped body reaches the asked-for
 * size; appendFollowUp adds one more plain-text exchange. Round kinds cycle every four rounds, so
 * results alternate between escaped-ASCII JSON, source text, pretty-printed UTF-8 JSON in a text
 * block, and log lines.
 */
#include "bench/daemon_load/tool_conversation.h"

#include <cstdio>
#include <string>

namespace velmora::bench {
namespace {

using nlohmann::json;

constexpr const char* kCustomer = "Jürgen Schmidt";
const std::string kMail(kToolConversationMail);
constexpr const char* kPhone = "+49 151 23456789";
constexpr const char* kIban = "DE89 3704 0044 0532 0130 00";
constexpr const char* kColleague = "Claire Dubois";
constexpr const char* kServer = "10.20.30.41";

// Order numbers follow 100 + 20·round + k, so rounds never repeat an order while k stays below 20:
// round 1, k 3 gives 123.
std::string orderId(int round, int k) { return "2024-" + std::to_string(100 + round * 20 + k); }

// Produces deterministic amounts with a whole part from 19 to 198 and cents from 00 to 99; round
// 1, k 3 gives 19 + 46 and cents 88, so 65.88.
std::string amount(int round, int k) {
  char text[32];
  std::snprintf(text, sizeof text, "%d.%02d", 19 + (round * 7 + k * 13) % 180, (round + k * 29) % 100);
  return text;
}

json tools() {
  // Each tool's input_schema is an object schema listing its properties and which of them are
  // required.
  const auto tool = [](const char* name, const char* description, json properties, json required) {
    return json{{"name", name},
                {"description", description},
                {"input_schema", {{"type", "object"}, {"properties", properties}, {"required", required}}}};
  };
  const json text = {{"type", "string"}};
  return json::array(
      {tool("crm_lookup", "Looks a customer up by e-mail address.\nReturns the CRM record as JSON.",
            {{"email", text}}, {"email"}),
       tool("read_file", "Reads a file of the billing repository.", {{"path", text}, {"limit", {{"type", "integer"}}}},
            {"path"}),
       tool("search_orders", "Searches orders; returns one page of them as JSON.",
            {{"customer_id", {{"type", "integer"}}}, {"page", {{"type", "integer"}}}, {"status", text}},
            {"customer_id"}),
       tool("run_shell", "Runs a read-only shell command on the billing host.\nNever \"rm\", never writes.",
            {{"command", text}}, {"command"}),
       tool("draft_mail", "Drafts a mail for a human to review; sends nothing.",
            {{"to", text}, {"cc", text}, {"subject", text}, {"body", text}}, {"to", "subject", "body"})});
}

// What crm_lookup returns, ASCII-only as json.dumps writes it by default.
std::string crmRecord(int round) {
  // Twelve orders; k 3 and 8 are refunded, and every fourth order carries the other note.
  json orders = json::array();
  for (int k = 0; k < 12; ++k) {
    orders.push_back({{"id", orderId(round, k)},
                      {"amount", amount(round, k)},
                      {"currency", "EUR"},
                      {"status", k % 5 == 3 ? "refunded" : "paid"},
                      {"note", k % 4 == 0 ? "Lieferung an Packstation, München" : "Zahlung per SEPA-Lastschrift"}});
  }
  const json record = {{"id", 4711},
                       {"name", kCustomer},
                       {"email", kMail},
                       {"phone", kPhone},
                       {"iban", kIban},
                       {"address", {{"street", "Leopoldstraße 12"}, {"zip", "80802"}, {"city", "München"}}},
                       {"account_manager", kColleague},
                       {"tags", json::array({"B2C", "Stammkunde", "Rückfrage offen"})},
                       {"orders", orders}};
  return record.dump(-1, ' ', /*ensure_ascii=*/true);
}

std::string sourceFile(int round) {
  const std::string block =
      "def charge(order, gateway, retries=3):\n"
      "    # Retry on timeouts only; a declined card must never be charged twice (siehe Ticket „Doppelbuchung“).\n"
      "    for attempt in range(retries):\n"
      "        try:\n"
      "            receipt = gateway.charge(order.iban, order.amount, idempotency_key=order.id)\n"
      "            log.info(\"charged %s: %s €\", order.id, order.amount)\n"
      "            return receipt\n"
      "        except GatewayTimeout:\n"
      "            log.warning(\"timeout on %s, attempt %d\", order.id, attempt)\n"
      "    raise ChargeFailed(order.id)\n\n";
  // The header carries the round; the block then repeats until the text is at least 6000 bytes, so
  // the file always ends on a whole block.
  std::string file = "# billing/charge_runner.py, revision " + std::to_string(round) + "\nimport logging\n\n";
  while (file.size() < 6000) file += block;
  return file;
}

// What search_orders returns, pretty-printed with its UTF-8 as it is.
std::string ordersPage(int round) {
  json page = {{"customer_id", 4711}, {"page", round + 1}, {"orders", json::array()}};
  for (int k = 0; k < 20; ++k) {
    // Timestamps vary with k; the status is "charged twice" for k 2, 9 and 16.
    const std::string created = "2024-11-0" + std::to_string(1 + k % 9) + "T08:1" + std::to_string(k % 10) + ":00Z";
    page["orders"].push_back({{"id", orderId(round, k)},
                              {"created", created},
                              {"amount", amount(round, k)},
                              {"status", k % 7 == 2 ? "charged twice" : "paid"},
                              {"shipping", {{"name", kCustomer}, {"city", "München"}}}});
  }
  // Indented by two spaces; dump leaves UTF-8 unescaped by default here, unlike crmRecord.
  return page.dump(2);
}

std::string logLines(int round) {
  std::string lines;
  // Forty lines over twenty orders, each naming the mail address and the server address; k 4, 13,
  // 22 and 31 end with a timeout warning.
  for (int k = 0; k < 40; ++k) {
    lines += "2024-11-03T08:" + std::to_string(10 + k) + ":22Z INFO charge_runner order=" + orderId(round, k % 20) +
             " customer=" + kMail + " amount=" + amount(round, k % 20) + " EUR host=" + kServer +
             (k % 9 == 4 ? " WARN timeout, retrying (attempt 2)\n" : " ok\n");
  }
  return lines;
}

// One round of the agent's work: the assistant's tool call and its result.
void appendRound(json& messages, int round) {
  // Kinds cycle through crm_lookup, read_file, search_orders and run_shell, so every four rounds
  // cover each result shape.
  const int kind = round % 4;
  // The same id ties the tool_use block to its tool_result; round 5 gives the suffix 470005.
  const std::string id = "toolu_01" + std::to_string(470000 + round);
  json call;
  json result;
  switch (kind) {
    case 0:
      call = {{"name", "crm_lookup"}, {"input", {{"email", kMail}}}};
      result = crmRecord(round);
      break;
    case 1:
      call = {{"name", "read_file"}, {"input", {{"path", "billing/charge_runner.py"}, {"limit", 400}}}};
      result = sourceFile(round);
      break;
    case 2:
      call = {{"name", "search_orders"}, {"input", {{"customer_id", 4711}, {"page", round / 4 + 1}}}};
      // Only this result is an array of text blocks; the others are plain strings.
      result = json::array({{{"type", "text"}, {"text", ordersPage(round)}}});
      break;
    default:
      call = {{"name", "run_shell"},
              {"input", {{"command", "grep -n 'customer=" + std::string(kMail) + "' /var/log/billing/charge.log"}}}};
      result = logLines(round);
      break;
  }
  // The assistant message comes before the user message, so the messages keep alternating after
  // the opening user message.
  messages.push_back(
      {{"role", "assistant"},
       {"content", json::array({{{"type", "text"}, {"text", "Next I check step " + std::to_string(round) + "."}},
                                {{"type", "tool_use"}, {"id", id}, {"name", call["name"]}, {"input", call["input"]}}})}});
  messages.push_back(
      {{"role", "user"},
       {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", result}}})}});
}

}  // namespace

json toolConversation(size_t bytes) {
  json body = {
      {"model", "claude-sonnet-4-20250514"},
      {"max_tokens", 8192},
      {"stream", true},
      {"system", json::array({{{"type", "text"},
                               {"text", "You are the billing team's support agent.\nUse the tools; never guess "
                                        "\"facts\" about a customer."}}})},
      {"tools", tools()},
      {"messages", json::array({{{"role", "user"},
                                 {"content", std::string("Our customer ") + kCustomer + " (" + kMail +
                                                 ") says an order was charged twice to " + kIban +
                                                 ". Find out why and draft a reply; " + kColleague +
                                                 " wants to review it."}}})}};
  // Dumps the whole body on each pass and stops at the first size at or above `bytes`, so the body
  // overshoots by less than one round; with bytes 0, no round is added.
  for (int round = 0; body.dump().size() < bytes; ++round) appendRound(body["messages"], round);
  return body;
}

// Adds one assistant and one user message, keeping the alternation; the order named is
// orderId(turn, 3), which for turn 2 is number 143.
void appendFollowUp(json& body, int turn) {
  const std::string step = std::to_string(turn);
  body["messages"].push_back(
      {{"role", "assistant"},
       {"content", json::array({{{"type", "text"},
                                 {"text", "Step " + step + " checked: the timeout retry charged order " +
                                              orderId(turn, 3) + " a second time. Shall I go on?"}}})}});
  body["messages"].push_back({{"role", "user"},
                              {"content", "Yes, go on with step " + step + " and keep " + kCustomer + " (" + kMail +
                                              ") posted."}});
}

}  // namespace velmora::bench
