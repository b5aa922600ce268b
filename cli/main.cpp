/*
 * Hands the process's arguments to runCli and exits with its result.
 */
#include "cli/cli_main.h"

int main(int argc, char** argv) { return velmora::runCli(argc, argv); }
