/*
 * Entry point: passes the arguments to runDaemon and returns its result.
 */
#include "daemon/daemon_main.h"

int main(int argc, char** argv) { return velmora::runDaemon(argc, argv); }
