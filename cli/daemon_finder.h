#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cli/cli_config.h"
#include "cli/control_client.h"

namespace velmora {

// This configuration's daemon, or what answers on its control port instead.
// Its daemon is the velmorad of this user that holds the state directory's
// lock, on whatever control port it listens; the state directory's token
// goes to no other process.
struct FoundDaemon {
  enum class Kind {
    Nothing,        // no daemon of this state directory, and no answer on the control port
    NotVelmorad,    // something answers the control port, but not as a velmorad does
    OtherVelmorad,  // a velmorad answers the control port, but another state directory is its own
    TokenRefused,   // the state directory's velmorad refuses the state directory's token
    Velmorad,       // the state directory's velmorad took the token; its status document came
    Silent,         // the state directory's velmorad answers with its token on no port
  };
  Kind kind = Kind::Nothing;
  std::string why;        // for NotVelmorad and Silent: what gave it away
  nlohmann::json status;  // for Velmorad: its status document
  int controlPort = 0;    // where it answered; the configured port unless the state directory's velmorad answered elsewhere
  pid_t pid = 0;          // the velmorad's process when known (for NotVelmorad, 0)
};

FoundDaemon findDaemon(const CliConfig& config);

// Object, "mode" monitor or protect, "listeners" a list, "state_dir" a text.
bool isStatusDocument(const nlohmann::json& document);

// A GET of `path` with the state directory's token from the daemon `pid` on
// `port`. The token is sent only while every socket listening on `port` is
// one of `pid`'s, checked before the connection and once it is made: else
// nothing is sent and the reply is empty. Throws on a time-out.
ControlReply fetchFromDaemon(const CliConfig& config, pid_t pid, int port, const std::string& path);

// What `status` says, on one line, of a found daemon that is not this
// configuration's (NotVelmorad, OtherVelmorad) or does not answer (Silent).
std::string notOurDaemonLine(const CliConfig& config, const FoundDaemon& found);

}  // namespace velmora
