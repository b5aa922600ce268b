// POST /v1/redact over a client's body: the real handler, engine and
// redaction core with the local pattern detector. Every body gets a reply
// whose text is JSON, and a refused one never takes an engine slot.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/redact_endpoint.h"
#include "detect/local_pattern_detector.h"
#include "detect/tests/test_surrogate_secret.h"
#include "fuzz/fuzz_check.h"
#include "protect/conversation_store.h"
#include "protect/protect_engine.h"
#include "protect/redaction_core.h"
#include "records/tests/temp_dir.h"

namespace {

using velmora::detect_test::testSurrogateSecret;

using Reply = velmora::ControlServer::AsyncJsonReply;

struct Daemon {
  Daemon() : conversations(nullptr), core(&detector, nullptr, dir.path("")), engine(&conversations, &detector, 8) {
    engine.setRedactionCore(&core);
  }

  velmora::records_test::TempDir dir;
  velmora::LocalPatternDetector detector{testSurrogateSecret()};
  velmora::ConversationStore conversations;
  velmora::RedactionCore core;
  velmora::ProtectEngine engine;
  boost::asio::io_context io;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Daemon* daemon = new Daemon;  // left for the process to end, with its worker
  std::optional<Reply> reply;
  std::exception_ptr failure;
  boost::asio::co_spawn(daemon->io, velmora::redactHandler(&daemon->engine, std::string(reinterpret_cast<const char*>(data), size)),
                        [&](std::exception_ptr e, Reply r) {
                          failure = e;
                          reply = std::move(r);
                        });
  daemon->io.restart();
  daemon->io.run();
  FUZZ_CHECK(!failure);
  FUZZ_CHECK(reply.has_value());
  FUZZ_CHECK(daemon->engine.inFlight() == 0);
  const nlohmann::json document = nlohmann::json::parse(reply->body, nullptr, false);
  FUZZ_CHECK(document.is_object());
  if (reply->status == 200) {
    FUZZ_CHECK(document.contains("items"));
  } else {
    FUZZ_CHECK(document.contains("error"));
  }
  return 0;
}
