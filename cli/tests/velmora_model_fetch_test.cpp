// `velmora model fetch` with the system's curl against a file:// mirror of
// small stand-in files, and a curl stand-in in front of it on PATH that
// logs its arguments and plays the built-in mirror and the model hub (no
// test leaves the machine).

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/model_bundle.h"
#include "cli/tests/cli_test_support.h"

namespace velmora {
namespace velmora_model_fetch_test {

namespace fs = std::filesystem;
using namespace cli_test;

constexpr const char* kFakeCurl = R"(#!/bin/bash
url="${@: -1}"
{ printf '%s\n' "$@"; echo "--"; } >> "$FAKE_CURL_LOG"
out=""; header=""; prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && out="$a"
  [ "$prev" = "-H" ] && header="${a#@}"
  prev="$a"
done
if [ -n "$header" ]; then
  { stat -c '%a' "$header"; cat "$header"; } >> "$FAKE_CURL_LOG.header"
fi
case "$url" in
  https://models.arbento.com/*)
    [ -n "$FAKE_BUILTIN_MIRROR_DIR" ] || exit 22
    cp "$FAKE_BUILTIN_MIRROR_DIR/${url#https://models.arbento.com/}" "$out" || exit 22
    exit 0;;
  https://huggingface.co/*)
    [ -n "$FAKE_HUB_DIR" ] || exit 22
    cp "$FAKE_HUB_DIR/${url#https://huggingface.co/arbento/velmora-pii-m-v1.3/resolve/main/}" "$out" || exit 22
    exit 0;;
  *half*) printf 'partial' > "$out"; exit 18;;
  *) exec /usr/bin/curl "$@";;
esac
)";

const std::string kId = "velmora-pii-m-v1.3";
const std::string kDone = "done. activate it with: velmora model use velmora-pii-m-v1.3\n";
const std::string kAnnounce = "fetching velmora-pii-m-v1.3 (full)\n";
// Files that load as the daemon reads them: the detector's test tokenizer and
// a stand-in graph with an output for every head of the catalogue's model.
const fs::path kFixtures = fs::path(VELMORA_SOURCE_DIR) / "detect/tests/fixtures";
const std::string kTokenizer = readText(kFixtures / "model/tokenizer.json");
const std::string kModel = readText(kFixtures / "catalogue_heads.onnx");

class ModelFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    home.writeConfig();
    // A mirror in the layout the tool asks for: <base>/<id>/<remote path>.
    const fs::path root = fs::path(home.path("mirror")) / kId;
    fs::create_directories(root / "tokenizer");
    fs::create_directories(root / "quant");
    writeText(root / "tokenizer/tokenizer.json", kTokenizer);
    writeText(root / "calibration.json", R"({"PERSON":1.5})");
    writeText(root / "quant/model-fp32.onnx", kModel);
    home.env["VELMORA_MODEL_MIRROR"] = "file://" + home.path("mirror") + "///";

    fs::create_directories(home.path("bin"));
    writeText(home.path("bin/curl"), kFakeCurl);
    ::chmod(home.path("bin/curl").c_str(), 0755);
    home.env["PATH"] = home.path("bin") + ":" + home.env["PATH"];
    home.env["FAKE_CURL_LOG"] = home.path("curl.log");
  }

  fs::path bundle() const { return fs::path(home.stateDir()) / "models" / kId; }

  // Every curl command line so far, one vector per run.
  std::vector<std::vector<std::string>> curlRuns() const {
    std::vector<std::vector<std::string>> runs(1);
    std::istringstream log(readText(home.path("curl.log")));
    for (std::string line; std::getline(log, line);) {
      if (line == "--") {
        runs.emplace_back();
      } else {
        runs.back().push_back(line);
      }
    }
    runs.pop_back();
    return runs;
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(bundle())) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".part") || name == ".hf-token.header") names.push_back(name);
    }
    for (const auto& entry : fs::directory_iterator(home.stateDir())) {
      if (entry.path().filename() == ".hf-token.header") names.push_back(".hf-token.header");
    }
    return names;
  }

  ToolHome home;
};

TEST_F(ModelFetch, FromTheMirrorThenNothingTwice) {
  ToolResult result = home.run({"model", "fetch", "compact"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Velmora 1.3 ships full size only; fetching that.\n" + kAnnounce +
                            "  tokenizer.json (~34 MB)\n  calibration.json (~0 MB)\n  model.fp32.onnx (~1.200000 GB)\n" +
                            kDone);
  EXPECT_EQ(readText(bundle() / "tokenizer.json"), kTokenizer);
  EXPECT_EQ(readText(bundle() / "model.fp32.onnx"), kModel);
  EXPECT_EQ(readText(bundle() / "labels.json"), labelsJson(modelCatalog()));
  EXPECT_EQ(readText(bundle() / "manifest.json"), manifestJson(modelCatalog()));
  EXPECT_TRUE(leftovers().empty());

  const auto runs = curlRuns();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-L", "--fail", "--progress-bar", "--retry", "3",
                                               "--connect-timeout", "60", "--speed-limit", "1024", "--speed-time",
                                               "60", "--retry-max-time", "60", "-o",
                                               (bundle() / "tokenizer.json.part").string(), "--url",
                                               "file://" + home.path("mirror") + "/" + kId +
                                                   "/tokenizer/tokenizer.json"}));

  // Everything is here: nothing is fetched, the two written files come again.
  writeText(bundle() / "labels.json", "stale");
  result = home.run({"model", "fetch", "whatever"});
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kAnnounce + "  tokenizer.json — already here\n  calibration.json — already here\n"
                                    "  model.fp32.onnx — already here\n" + kDone);
  EXPECT_EQ(curlRuns().size(), 3u);
  EXPECT_EQ(readText(bundle() / "labels.json"), labelsJson(modelCatalog()));

  // An empty file is fetched again.
  writeText(bundle() / "tokenizer.json", "");
  result = home.run({"model", "fetch"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("  tokenizer.json (~34 MB)\n"), std::string::npos);
  EXPECT_EQ(readText(bundle() / "tokenizer.json"), kTokenizer);

  // The fetched bundle is selectable and listed as the selected one.
  ASSERT_EQ(home.run({"model", "use", kId}).status, 0);
  EXPECT_EQ(home.run({"model", "list"}).out, "* " + kId + "\n");
}

// A mirror the user names is the only source asked, and its failure is told
// in its own name: no word of the hub, its licence or its sign-in.
TEST_F(ModelFetch, ANamedMirrorIsTheOnlySourceAsked) {
  fs::remove(fs::path(home.path("mirror")) / kId / "quant/model-fp32.onnx");
  home.env["VELMORA_HF_TOKEN"] = "hf_secret";
  const std::string mirror = home.env["VELMORA_MODEL_MIRROR"];
  ToolResult result = home.run({"model", "fetch"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kAnnounce + "  tokenizer.json (~34 MB)\n  calibration.json (~0 MB)\n"
                                    "  model.fp32.onnx (~1.200000 GB)\n");
  EXPECT_TRUE(result.err.ends_with("the mirror " + mirror + " (VELMORA_MODEL_MIRROR) did not serve "
                                   "quant/model-fp32.onnx; no other source is asked while it is set\n"
                                   "download failed: quant/model-fp32.onnx\n"))
      << result.err;
  for (const char* other : {"huggingface", "licence", "sign in", "VELMORA_HF_TOKEN", "Arbento"}) {
    EXPECT_EQ(result.err.find(other), std::string::npos) << other;
  }
  EXPECT_TRUE(fs::exists(bundle() / "tokenizer.json"));
  EXPECT_FALSE(fs::exists(bundle() / "model.fp32.onnx"));
  EXPECT_TRUE(leftovers().empty());
  const auto runs = curlRuns();
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& run : runs) EXPECT_TRUE(run.back().starts_with("file://" + home.path("mirror") + "/")) << run.back();

  // A mirror that breaks off half-way: nothing under the final name.
  fs::remove_all(bundle());
  home.env["VELMORA_MODEL_MIRROR"] = "file:///half";
  result = home.run({"model", "fetch"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.ends_with("the mirror file:///half (VELMORA_MODEL_MIRROR) did not serve "
                                   "tokenizer/tokenizer.json; no other source is asked while it is set\n"
                                   "download failed: tokenizer/tokenizer.json\n"))
      << result.err;
  EXPECT_FALSE(fs::exists(bundle() / "tokenizer.json"));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(curlRuns().size(), 4u);
}

// Without a mirror of the user's, the built-in one comes first and the hub
// after it; a gated model without a token is explained.
TEST_F(ModelFetch, TheBuiltInMirrorAndTheHubFailingLeaveNoHalfFile) {
  home.env.erase("VELMORA_MODEL_MIRROR");
  home.env["FAKE_BUILTIN_MIRROR_DIR"] = home.path("mirror");
  fs::remove(fs::path(home.path("mirror")) / kId / "quant/model-fp32.onnx");
  const ToolResult result = home.run({"model", "fetch"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kAnnounce + "  tokenizer.json (~34 MB)\n  calibration.json (~0 MB)\n"
                                    "  model.fp32.onnx (~1.200000 GB)\n");
  const std::string explanation =
      "\nVelmora 1.3 on huggingface.co is licence-gated. Either\n"
      "  1. wait for the Arbento mirror (https://models.arbento.com/" + kId + "/quant/model-fp32.onnx), or\n"
      "  2. sign in at https://huggingface.co/arbento/velmora-pii-m-v1.3, accept the licence, create a READ token "
      "and run\n     VELMORA_HF_TOKEN=hf_... velmora model fetch\ndownload failed: quant/model-fp32.onnx\n";
  EXPECT_TRUE(result.err.ends_with(explanation)) << result.err;
  EXPECT_TRUE(fs::exists(bundle() / "tokenizer.json"));
  EXPECT_TRUE(fs::exists(bundle() / "calibration.json"));
  EXPECT_FALSE(fs::exists(bundle() / "model.fp32.onnx"));
  EXPECT_FALSE(fs::exists(bundle() / "labels.json"));
  EXPECT_TRUE(leftovers().empty());
  const auto runs = curlRuns();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[2].back(), "https://models.arbento.com/" + kId + "/quant/model-fp32.onnx");
  EXPECT_EQ(runs[3].back(), "https://huggingface.co/arbento/velmora-pii-m-v1.3/resolve/main/quant/model-fp32.onnx");
}

TEST_F(ModelFetch, TheHubTokenTravelsInAPrivateFileThatGoesAway) {
  home.env.erase("VELMORA_MODEL_MIRROR");
  // The hub's copy of the bundle, at its remote paths.
  const fs::path hub = home.path("hub");
  fs::create_directories(hub / "tokenizer");
  fs::create_directories(hub / "quant");
  writeText(hub / "tokenizer/tokenizer.json", kTokenizer);
  writeText(hub / "calibration.json", "{}");
  writeText(hub / "quant/model-fp32.onnx", kModel);
  home.env["FAKE_HUB_DIR"] = hub.string();
  home.env["VELMORA_HF_TOKEN"] = "hf_secret";
  // A stale header file from a killed run is replaced, not reused.
  fs::create_directories(home.stateDir());
  writeText(home.stateDir() + "/.hf-token.header", "Authorization: Bearer old\n");
  ::chmod((home.stateDir() + "/.hf-token.header").c_str(), 0644);

  const ToolResult result = home.run({"model", "fetch"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with(kDone));
  EXPECT_EQ(readText(bundle() / "model.fp32.onnx"), kModel);
  EXPECT_TRUE(leftovers().empty());

  const auto runs = curlRuns();
  ASSERT_EQ(runs.size(), 6u);
  const std::string headerFile = home.stateDir() + "/.hf-token.header";
  for (size_t i = 1; i < runs.size(); i += 2) {
    SCOPED_TRACE(i);
    const std::vector<std::string> expected = {
        "-L",           "--fail", "--progress-bar",   "--retry", "3",  "--connect-timeout", "60", "--speed-limit", "1024",
        "--speed-time", "60",     "--retry-max-time", "60",      "-H", "@" + headerFile,    "-o"};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), runs[i].begin()));
    for (const std::string& arg : runs[i]) EXPECT_EQ(arg.find("hf_secret"), std::string::npos);
  }
  // While curl ran, the file was the owner's alone and held the token.
  EXPECT_EQ(readText(home.path("curl.log.header")), "600\nAuthorization: Bearer hf_secret\n"
                                                    "600\nAuthorization: Bearer hf_secret\n"
                                                    "600\nAuthorization: Bearer hf_secret\n");
}

TEST_F(ModelFetch, ATokenWithALineBreakIsNotSent) {
  home.env.erase("VELMORA_MODEL_MIRROR");
  home.env["VELMORA_HF_TOKEN"] = "hf_x\nX-Injected: 1";
  const ToolResult result = home.run({"model", "fetch"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.ends_with("VELMORA_HF_TOKEN holds a line break — not sending it\n"
                                   "download failed: tokenizer/tokenizer.json\n"))
      << result.err;
  EXPECT_EQ(curlRuns().size(), 1u);
  EXPECT_FALSE(fs::exists(home.path("curl.log.header")));
  EXPECT_TRUE(leftovers().empty());
}

// What a mirror serves must read as the daemon reads it: an error page,
// random bytes, a cut graph or a hostile tokenizer is dropped, the hub is
// tried, and "done" never comes for a bundle the daemon would refuse.
TEST_F(ModelFetch, FilesThatWouldNotLoadAreNotKept) {
  struct Case {
    std::string remote;
    std::string text;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"tokenizer/tokenizer.json", "<html><body>Service unavailable</body></html>", "tokenizer.json: not valid JSON"},
      {"tokenizer/tokenizer.json", R"({"model":{"type":"BPE","vocab":)" + std::string(1000000, '[') +
                                       std::string(1000000, ']') + "}}",
       "tokenizer.json: nesting deeper than 512 levels"},
      {"calibration.json", "<html></html>", "calibration.json: not valid JSON"},
      {"quant/model-fp32.onnx", std::string(1037, '\x5a'), "model.fp32.onnx: not an ONNX model"},
      {"quant/model-fp32.onnx", kModel.substr(0, kModel.size() - 10),
       "model.fp32.onnx: cut short (" + std::to_string(kModel.size() - 10) + " bytes, its fields need more)"},
  };
  // The built-in mirror serves them, with the hub behind it.
  home.env.erase("VELMORA_MODEL_MIRROR");
  home.env["FAKE_BUILTIN_MIRROR_DIR"] = home.path("mirror");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    fs::remove_all(bundle());
    const fs::path served = fs::path(home.path("mirror")) / kId / c.remote;
    const std::string good = readText(served);
    writeText(served, c.text);
    ToolResult result = home.run({"model", "fetch"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.problem + " — not kept\n"), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.ends_with("download failed: " + c.remote + "\n")) << result.err;
    EXPECT_EQ(result.out.find("done."), std::string::npos);
    EXPECT_FALSE(fs::exists(bundle() / fs::path(c.remote).filename()));
    EXPECT_FALSE(fs::exists(bundle() / "labels.json"));
    EXPECT_TRUE(leftovers().empty());

    // The hub's good copy is taken instead.
    const fs::path hub = home.path("hub");
    fs::create_directories((hub / c.remote).parent_path());
    writeText(hub / c.remote, good);
    home.env["FAKE_HUB_DIR"] = hub.string();
    result = home.run({"model", "fetch"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.ends_with(kDone));
    home.env.erase("FAKE_HUB_DIR");
    writeText(served, good);
  }
}

// A bundle file that is there but would not load is fetched again; only
// files that load are "already here".
TEST_F(ModelFetch, FilesThatWouldNotLoadAreFetchedAgain) {
  ASSERT_EQ(home.run({"model", "fetch"}).status, 0);
  writeText(bundle() / "tokenizer.json", kTokenizer.substr(0, 100));
  fs::remove(bundle() / "model.fp32.onnx");
  ASSERT_EQ(::mkfifo((bundle() / "model.fp32.onnx").c_str(), 0600), 0);
  const ToolResult result = home.run({"model", "fetch"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kAnnounce +
                            "  tokenizer.json is here but would not load (tokenizer.json: not valid JSON)\n"
                            "  tokenizer.json (~34 MB)\n"
                            "  calibration.json — already here\n"
                            "  model.fp32.onnx is here but would not load (model.fp32.onnx: not a regular file)\n"
                            "  model.fp32.onnx (~1.200000 GB)\n" +
                            kDone);
  EXPECT_EQ(readText(bundle() / "tokenizer.json"), kTokenizer);
  EXPECT_EQ(readText(bundle() / "model.fp32.onnx"), kModel);
}

// A graph that lacks an output for a head of the catalogue's labels would
// load in the daemon as invalid: the fetch says so instead of "done".
TEST_F(ModelFetch, ABundleTheDaemonWouldRefuseIsNotDone) {
  writeText(fs::path(home.path("mirror")) / kId / "quant/model-fp32.onnx",
            readText(kFixtures / "model/model.fp32.onnx"));
  const ToolResult result = home.run({"model", "fetch"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(
      result.err.ends_with("\nthe bundle would not load (model.fp32.onnx: 4 outputs for the 19 heads of head_order)\n"))
      << result.err;
  EXPECT_EQ(result.out.find("done."), std::string::npos);
}

// A mirror on 127.0.0.1 that takes the request and then stalls: it says
// nothing, or announces 2 GiB and stops after a few bytes, or sends a byte
// every half second. Its connections stay open until it is destroyed.
class StallingMirror {
 public:
  enum class Mode { Silent, CutShort, Trickle };

  explicit StallingMirror(Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~StallingMirror() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits up to `millis` for the end; true when the mirror is ending.
  bool ending(int millis) {
    pollfd fd{listener_, POLLIN, 0};
    for (int waited = 0; waited < millis && !stopping_; waited += 50) ::poll(&fd, 1, 50);
    return stopping_;
  }

  void serve() {
    std::vector<int> held;
    while (!stopping_) {
      pollfd fd{listener_, POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      held.push_back(connection);
      char request[4096];
      [[maybe_unused]] const ssize_t got = ::recv(connection, request, sizeof request, 0);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n";
      if (mode_ == Mode::CutShort) {
        const std::string answer = head + std::string(4096, 'x');
        [[maybe_unused]] const ssize_t sent = ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      } else if (mode_ == Mode::Trickle) {
        [[maybe_unused]] const ssize_t sent = ::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
        while (!ending(500) && ::send(connection, "x", 1, MSG_NOSIGNAL) == 1) {
        }
      }
    }
    for (const int connection : held) ::close(connection);
  }

  Mode mode_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A mirror that stops sending is given up after the stall time, with a line
// that says so; nothing is kept, under its final name or as a part file.
TEST_F(ModelFetch, AStallingMirrorIsGivenUp) {
  struct Case {
    const char* name;
    StallingMirror::Mode mode;
  };
  const Case cases[] = {
      {"never answers", StallingMirror::Mode::Silent},
      {"announces 2 GiB and stops", StallingMirror::Mode::CutShort},
      {"a byte every half second", StallingMirror::Mode::Trickle},
  };
  home.env["VELMORA_FETCH_STALL_SECONDS"] = "1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StallingMirror mirror(c.mode);
    home.env["VELMORA_MODEL_MIRROR"] = mirror.url();
    const ToolResult result = home.run({"model", "fetch"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("the mirror " + mirror.url() + " stalled (under 1 KB/s for 1 s) — gave up on it\n"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(result.err.ends_with("download failed: tokenizer/tokenizer.json\n")) << result.err;
    EXPECT_FALSE(fs::exists(bundle() / "tokenizer.json"));
    EXPECT_TRUE(leftovers().empty());
  }
}

// The pids of the processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readText(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == parent) children.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return children;
}

// The one curl the tool runs, once it has begun to write the tokenizer's
// part file in `bundle`; 0 when that does not happen in time.
pid_t curlWriting(pid_t tool, const fs::path& bundle) {
  const fs::path part = bundle / "tokenizer.json.part";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    const std::vector<pid_t> curl = childrenOf(tool);
    if (curl.size() == 1 && fs::file_size(part, error) > 0 && !error) return curl[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Whether `pid` ignores `number`, by its signal disposition in /proc.
bool ignores(pid_t pid, int number) {
  std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1;
  }
  return false;
}

// SIGTERM or SIGINT to the tool ends its download with it: curl does not
// write on, and the part file goes. So it does when the tool was started
// with SIGINT ignored, as a script's background job is: curl does not keep
// that disposition.
TEST_F(ModelFetch, ASignalToTheToolEndsItsDownload) {
  struct Case {
    int number;
    bool ignoredAtStart;
  };
  for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGINT, true}}) {
    SCOPED_TRACE(std::to_string(c.number) + (c.ignoredAtStart ? " ignored at start" : ""));
    StallingMirror mirror(StallingMirror::Mode::CutShort);
    home.env["VELMORA_MODEL_MIRROR"] = mirror.url();
    home.ignoredSignals.clear();
    if (c.ignoredAtStart) home.ignoredSignals = {SIGINT, SIGQUIT};
    const pid_t tool = home.spawn({"model", "fetch"});
    const pid_t curl = curlWriting(tool, bundle());
    ASSERT_NE(curl, 0);
    const bool curlIgnores = ignores(curl, c.number);
    EXPECT_FALSE(curlIgnores);
    // One that would outlive the signal ends here, so the test does not wait on it.
    ::kill(curlIgnores ? curl : tool, curlIgnores ? SIGKILL : c.number);
    const ToolResult result = home.finish(tool);
    EXPECT_EQ(result.status, 128 + c.number);
    errno = 0;
    const bool curlGone = ::kill(curl, 0) != 0 && errno == ESRCH;
    EXPECT_TRUE(curlGone);
    if (!curlGone) {
      ::kill(curl, SIGKILL);
      ::waitpid(curl, nullptr, 0);
    }
    EXPECT_FALSE(fs::exists(bundle() / "tokenizer.json.part"));
    EXPECT_FALSE(fs::exists(bundle() / "tokenizer.json"));
  }
}

}  // namespace
}  // namespace velmora
