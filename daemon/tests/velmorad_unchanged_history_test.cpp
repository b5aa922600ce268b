// The real velmorad with the name lists on the device (--protect --names):
// every message a client sends again goes out byte for byte as it went the
// first time, across restarts too, though values in it are met or named in
// full only later; a person's pseudonym never changes once it went out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/tests/names_daemon.h"

namespace velmora {
namespace velmorad_unchanged_history_test {

using namespace velmora::daemon_test;

// A lone surname that left in clear stays as it left when its full name
// arrives later (and so does a hyphenated name's part met first alone); the
// full names are protected from their turn on, and every answer, whole and
// streamed, gives its turn back as written.
TEST(VelmoradUnchangedHistory, EarlierMessagesGoOutAsTheyWentWhateverLaterTurnsName) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> first =
      playConversation(setup,
                       {
                           "Müller meldet sich morgen.",
                           "Karl-Heinz Müller ruft an.",
                           "",  // the daemon restarts here
                           "Weber kommt später.",
                           "Anna Schmidt-Weber bringt die Akten.",
                           "Schmidt fragt nach dem Termin.",
                           "Herr Wagner ist krank.",
                           "Petra Wagner vertritt ihn.",
                           "",  // and here
                           "Müller und Wagner treffen sich.",
                           "Bitte Karl-Heinz Müller anrufen.",
                           "Danke, Anna. Grüße an Petra.",
                       },
                       {"Karl-Heinz", "Anna", "Petra", "Schmidt-Weber"}, true);
  EXPECT_EQ(first.size(), 20u);
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

}  // namespace velmorad_unchanged_history_test
}  // namespace velmora
