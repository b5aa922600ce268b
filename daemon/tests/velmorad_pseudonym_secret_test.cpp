// Pseudonyms as a provider sees them from the real velmorad: derived under
// the installation's own secret, so the same on one installation from one
// start to the next and different on another.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_pseudonym_secret_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;

constexpr std::string_view kEmail = "jane.doe@example.com";
constexpr std::string_view kIban = "DE89370400440532013000";
constexpr std::string_view kName = "Hans Schmidt";

const std::string kAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
    R"("content":[{"type":"text","text":"noted"}],"stop_reason":"end_turn",)"
    R"("usage":{"input_tokens":12,"output_tokens":1}})";

// What stood for each value in one request as the provider got it.
struct Pseudonyms {
  std::string email;
  std::string iban;
  std::string name;
  bool operator==(const Pseudonyms&) const = default;
};

// One line per value, so each pseudonym can be read back from the text the
// provider got; `opening` starts a conversation of its own.
std::string messageWith(std::string_view opening) {
  return std::string(opening) + "\nMail: " + std::string(kEmail) + "\nIBAN: " + std::string(kIban) +
         "\nDr. " + std::string(kName) + " called.\n";
}

std::string lineAfter(const std::string& text, std::string_view label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return {};
  const size_t from = at + label.size();
  return text.substr(from, text.find('\n', from) - from);
}

Pseudonyms pseudonymsIn(const Request& request) {
  const std::string text = json::parse(request.body())["messages"][0]["content"].get<std::string>();
  Pseudonyms seen;
  seen.email = lineAfter(text, "Mail: ");
  seen.iban = lineAfter(text, "IBAN: ");
  std::string called = lineAfter(text, "\nDr. ");
  if (called.ends_with(" called.")) called.resize(called.size() - std::string_view(" called.").size());
  seen.name = called;
  return seen;
}

// Sends one Messages request through a protecting daemon and returns the
// pseudonyms the provider saw in it.
Pseudonyms sendThrough(const Running& running, const FakeUpstream& upstream, std::string_view opening) {
  const size_t before = upstream.requests().size();
  const json body = {{"model", "claude-sonnet-4-5"},
                     {"max_tokens", 16},
                     {"messages", json::array({{{"role", "user"}, {"content", messageWith(opening)}}})}};
  TestClient client(running.anthropic);
  client.send(makePost("/v1/messages", body.dump()));
  const auto answer = client.receive();
  if (!answer || answer->result_int() != 200) {
    ADD_FAILURE() << "no answer through the daemon";
    return {};
  }
  const auto seen = upstream.requests();
  if (seen.size() != before + 1) {
    ADD_FAILURE() << "the provider got " << seen.size() - before << " requests";
    return {};
  }
  return pseudonymsIn(seen.back());
}

void expectProtected(const Pseudonyms& seen) {
  EXPECT_FALSE(seen.email.empty() || seen.iban.empty() || seen.name.empty());
  EXPECT_NE(seen.email, kEmail);
  EXPECT_NE(seen.iban, kIban);
  EXPECT_NE(seen.name, kName);
  // The shapes of the values stay as they were.
  EXPECT_TRUE(seen.email.starts_with("user") && seen.email.ends_with("@example.com")) << seen.email;
  EXPECT_TRUE(seen.iban.starts_with("XX00VELM") && seen.iban.size() == 20) << seen.iban;
  EXPECT_NE(seen.name.find(' '), std::string::npos) << seen.name;
}

std::string readSecret(const TempDir& dir) { return readFile(dir.path("state/surrogate.key")); }

// Two installations see the same request: the provider must not be able to
// tell that their values were the same, nor test a guess against either.
// One installation started again gives each value the pseudonym it gave
// before, also in a conversation that is new after the restart.
TEST(VelmoradPseudonymSecret, EachInstallationHasItsOwnStablePseudonyms) {
  FakeUpstream upstream(answerJson(kAnswer));
  const std::vector<std::string> protect = {"--protect", "--names"};
  TempDir first;
  TempDir second;

  Pseudonyms firstSeen;
  Pseudonyms secondSeen;
  std::string firstSecret;
  {
    Daemon daemon(first, daemonArgs(first, upstream.port(), protect));
    const Running running = readRunning(daemon, first, kProtectEnd);
    ASSERT_NE(running.anthropic, 0) << daemon.errorText();
    firstSeen = sendThrough(running, upstream, "Opening A.");
    EXPECT_EQ(daemon.terminate(), 0);
    EXPECT_EQ(daemon.errorText(), "");
  }
  expectProtected(firstSeen);
  firstSecret = readSecret(first);
  {
    Daemon daemon(second, daemonArgs(second, upstream.port(), protect));
    const Running running = readRunning(daemon, second, kProtectEnd);
    ASSERT_NE(running.anthropic, 0) << daemon.errorText();
    secondSeen = sendThrough(running, upstream, "Opening A.");
    EXPECT_EQ(daemon.terminate(), 0);
  }
  expectProtected(secondSeen);
  EXPECT_NE(secondSeen.email, firstSeen.email);
  EXPECT_NE(secondSeen.iban, firstSeen.iban);
  EXPECT_NE(secondSeen.name, firstSeen.name);

  {
    Daemon daemon(first, daemonArgs(first, upstream.port(), protect));
    const Running running = readRunning(daemon, first, kProtectEnd);
    ASSERT_NE(running.anthropic, 0) << daemon.errorText();
    // The stored conversation, and one the vault has never seen.
    EXPECT_EQ(sendThrough(running, upstream, "Opening A."), firstSeen);
    EXPECT_EQ(sendThrough(running, upstream, "Opening B, another conversation."), firstSeen);
    EXPECT_EQ(daemon.terminate(), 0);
  }
  // The secret itself: owner-only beside the vault's key, kept as made.
  EXPECT_EQ(readSecret(first), firstSecret);
  EXPECT_NE(readSecret(second), firstSecret);
  EXPECT_EQ(firstSecret.size(), 32u);
  struct stat info {};
  EXPECT_EQ(::stat(first.path("state/surrogate.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Pairs a vault already holds keep their pseudonyms whatever the secret:
// here the secret is gone and a new one is made, as on the first start of
// an installation whose vault is older than its secret. Only values new to
// a conversation are derived under the new secret.
TEST(VelmoradPseudonymSecret, StoredPairsKeepTheirPseudonymsUnderANewSecret) {
  FakeUpstream upstream(answerJson(kAnswer));
  const std::vector<std::string> protect = {"--protect", "--names"};
  TempDir dir;
  Pseudonyms before;
  {
    Daemon daemon(dir, daemonArgs(dir, upstream.port(), protect));
    const Running running = readRunning(daemon, dir, kProtectEnd);
    ASSERT_NE(running.anthropic, 0) << daemon.errorText();
    before = sendThrough(running, upstream, "Opening A.");
    EXPECT_EQ(daemon.terminate(), 0);
  }
  expectProtected(before);
  const std::string oldSecret = readSecret(dir);
  EXPECT_TRUE(std::filesystem::remove(dir.path("state/surrogate.key")));

  Daemon daemon(dir, daemonArgs(dir, upstream.port(), protect));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << daemon.errorText();
  EXPECT_EQ(sendThrough(running, upstream, "Opening A."), before);
  const Pseudonyms fresh = sendThrough(running, upstream, "Opening B, another conversation.");
  expectProtected(fresh);
  EXPECT_NE(fresh.email, before.email);
  EXPECT_NE(fresh.iban, before.iban);
  EXPECT_NE(fresh.name, before.name);
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_NE(readSecret(dir), oldSecret);
}

// A secret file that is not exactly the installation's secret stops the
// start, in monitor mode too, and is left as it was: a new secret would
// quietly give every value another pseudonym.
TEST(VelmoradPseudonymSecret, ADamagedOrExposedSecretStopsStartUp) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::vector<std::string> args;
    std::string problem;
  };
  const Case cases[] = {
      {"empty", "", 0600, {}, "is damaged (0 bytes, not 32)"},
      {"short", std::string(31, 's'), 0600, {"--protect"}, "is damaged (31 bytes, not 32)"},
      {"long", std::string(33, 'l'), 0600, {}, "is damaged (33 bytes, not 32)"},
      {"readable by others", std::string(32, 'k'), 0644, {"--protect"},
       "is open to group or others (mode 0644); make it owner-only with chmod 600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string state = dir.path("state");
    std::filesystem::create_directories(state);
    const std::string path = state + "/surrogate.key";
    std::ofstream(path) << c.content;
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);

    Daemon daemon(dir, daemonArgs(dir, 9, c.args));
    EXPECT_EQ(daemon.waitExit(), 1);
    const std::string errors = daemon.errorText();
    EXPECT_TRUE(errors.starts_with("velmorad: surrogate secret file " + path + " " + c.problem)) << errors;
    EXPECT_EQ(daemon.readUntil("\n"), "");
    EXPECT_EQ(readFile(path), c.content);
    EXPECT_FALSE(std::filesystem::exists(state + "/vault.sqlite"));
  }
}

}  // namespace velmorad_pseudonym_secret_test
}  // namespace velmora
