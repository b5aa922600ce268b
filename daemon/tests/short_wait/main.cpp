// velmorad as the tests start it where an upstream wait must run out within
// a test: the program itself, waiting 2 seconds on a silent upstream.

#include "daemon/daemon_main.h"

int main(int argc, char** argv) {
  return velmora::runDaemon(argc, argv, [](velmora::DaemonOptions& options) { options.upstreamTimeoutSeconds = 2; });
}
