#pragma once

namespace velmora {

// The whole `velmora` program; returns its exit status and never throws.
int runCli(int argc, char** argv);

}  // namespace velmora
