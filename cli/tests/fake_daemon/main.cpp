// velmorad as the tool's tests need it where the real one cannot serve: a
// program of that name that holds a state directory's lock as the daemon
// does and answers its control port with canned documents. Every
// Authorization it is sent is written to standard output, a line each.
// Without --state-dir it holds nothing: a server that only looks like the
// daemon from outside.
//
//   velmorad [--state-dir DIR] [--bodies FILE] [--token TEXT] [--hung]
//            [--control-port N] [--port-file FILE]
//
// FILE of --bodies is a JSON object from path to body; without it only
// /healthz answers, as velmorad answers it.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "cli/tests/fake_control_api.h"
#include "records/state_dir_lock.h"

int main(int argc, char** argv) {
  std::string stateDir;
  std::string bodiesFile;
  std::string token = "secret";
  std::string portFile;
  int port = 0;
  bool hung = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--hung") {
      hung = true;
      continue;
    }
    if (arg == "--state-dir") stateDir = value;
    else if (arg == "--bodies") bodiesFile = value;
    else if (arg == "--token") token = value;
    else if (arg == "--port-file") portFile = value;
    else if (arg == "--control-port") port = std::stoi(value);
    else return 2;
    ++i;
  }

  std::optional<velmora::StateDirLock> lock;
  if (!stateDir.empty()) lock.emplace(stateDir);
  velmora::cli_test::Bodies bodies = {{"/healthz", R"({"status":"ok"})"}};
  if (!bodiesFile.empty()) {
    std::ifstream in(bodiesFile);
    bodies = nlohmann::json::parse(in).get<velmora::cli_test::Bodies>();
  }
  velmora::cli_test::FakeControlApi api(bodies, token, hung, port, [](const std::string& authorization) {
    std::printf("authorization: %s\n", authorization.c_str());
    std::fflush(stdout);
  });
  if (!portFile.empty()) {
    // Whole or not at all: the test reads it as soon as it appears.
    const std::string partial = portFile + ".partial";
    std::ofstream(partial) << api.port() << '\n';
    std::filesystem::rename(partial, portFile);
  }
  for (;;) ::pause();
}
