#include "cli/model_download.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <vector>

#include "cli/daemon_control.h"
#include "detect/bundle_file.h"
#include "detect/model_bundle_reader.h"
#include "detect/tokenizer.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

struct CurlOutcome {
  int status = 1;
  int signal = 0;      // the signal that ended curl, if one did
  int stopSignal = 0;  // the signal that asks this tool to end, if one came
};

// curl exits with this when its connection or low-speed limit was reached.
constexpr int kCurlTimedOut = 28;
// Below this many bytes a second for the stall time, a download is given up.
constexpr int kStallBytesPerSecond = 1024;

// How long a download may make no progress: a minute, unless
// VELMORA_FETCH_STALL_SECONDS names another whole number of seconds.
int stallSeconds() {
  const char* text = std::getenv("VELMORA_FETCH_STALL_SECONDS");
  if (text == nullptr || *text == '\0') return 60;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value > 0 && value <= 86400 ? static_cast<int>(value) : 60;
}

// The signals that end the tool; while curl runs each is passed on to it,
// so that the download ends with the tool and its part file can go.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t curlPid = 0;
volatile sig_atomic_t stopSignal = 0;

extern "C" void passStopSignalToCurl(int number) {
  stopSignal = number;
  const pid_t pid = curlPid;
  if (pid > 0) ::kill(pid, number);
}

CurlOutcome runCurlProcess(const std::string& url, const std::string& outPath, const std::string& headerFile) {
  const std::string stall = std::to_string(stallSeconds());
  std::vector<std::string> args = {"curl", "-L", "--fail", "--progress-bar", "--retry", "3",
                                   // A server that stops sending is given up, not waited on for ever;
                                   // a timed-out attempt is not started again after the stall time.
                                   "--connect-timeout", stall, "--speed-limit", std::to_string(kStallBytesPerSecond),
                                   "--speed-time", stall, "--retry-max-time", stall};
  if (!headerFile.empty()) args.insert(args.end(), {"-H", "@" + headerFile});
  // --url keeps a URL that begins with a dash from being read as an option.
  args.insert(args.end(), {"-o", outPath, "--url", url});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Held back until curl's pid is known, so that none is lost in between.
  sigset_t stopSet;
  sigemptyset(&stopSet);
  for (const int number : kStopSignals) sigaddset(&stopSet, number);
  sigset_t oldMask;
  ::sigprocmask(SIG_BLOCK, &stopSet, &oldMask);
  struct sigaction pass {};
  pass.sa_handler = passStopSignalToCurl;
  sigemptyset(&pass.sa_mask);
  struct sigaction old[std::size(kStopSignals)] = {};
  for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &pass, &old[i]);
  stopSignal = 0;

  std::cout.flush();
  CurlOutcome outcome;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Defaults, not what the tool was started with: a signal the tool's
    // starter ignored (SIGINT for a script's background job) must still end
    // curl when the tool passes it on or ends.
    for (const int number : kStopSignals) ::signal(number, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    // Not even a SIGKILL of the tool leaves curl writing on.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::execvp("curl", argv.data());
    ::_exit(127);
  }
  if (pid > 0) curlPid = pid;
  ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  if (pid > 0) {
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited == pid && WIFEXITED(status)) {
      outcome.status = WEXITSTATUS(status);
    } else if (waited == pid && WIFSIGNALED(status)) {
      outcome.signal = WTERMSIG(status);
    }
  }
  curlPid = 0;
  for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &old[i], nullptr);
  outcome.stopSignal = stopSignal;
  // A Ctrl-C reaches curl from the terminal too, and may end it first.
  if (outcome.stopSignal == 0 && (outcome.signal == SIGINT || outcome.signal == SIGQUIT)) {
    outcome.stopSignal = outcome.signal;
  }
  return outcome;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The hub token lives in a file only while its curl runs, and is never
// readable by anyone but the owner: created 0600, removed on every way out.
class TokenHeaderFile {
 public:
  explicit TokenHeaderFile(fs::path path) : path_(std::move(path)) {}
  ~TokenHeaderFile() { removeQuietly(path_); }
  TokenHeaderFile(const TokenHeaderFile&) = delete;
  TokenHeaderFile& operator=(const TokenHeaderFile&) = delete;

  bool write(const std::string& token) {
    removeQuietly(path_);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::cerr << "could not create " << path_.string() << ": " << std::strerror(errno) << '\n';
      return false;
    }
    const std::string line = "Authorization: Bearer " + token + "\n";
    const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const bool closed = ::close(fd) == 0;
    if (!whole || !closed) std::cerr << "could not write " << path_.string() << '\n';
    return whole && closed;
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string sizeText(int64_t bytes) {
  if (bytes < 1000000000) return std::to_string(bytes / 1000000) + " MB";
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(bytes / 100000000) / 10.0);
  return std::string(text) + " GB";
}

void explainGatedModel(const ModelCatalogEntry& entry, const BundleFile& file) {
  std::cerr << '\n'
            << entry.display_name << " on " << kHubHost << " is licence-gated. Either\n"
            << "  1. wait for the Arbento mirror (" << mirrorUrl(entry.id, file.remote_path) << "), or\n"
            << "  2. sign in at " << kHubBase << entry.repo << ", accept the licence, create a READ token and run\n"
            << "     VELMORA_HF_TOKEN=hf_... velmora model fetch\n";
}

// A signal that came while curl ran ends the tool, as it would have without
// curl, once curl has ended and the part file is gone.
void stopIfInterrupted(const CurlOutcome& outcome, const fs::path& partFile) {
  if (outcome.stopSignal == 0) return;
  removeQuietly(partFile);
  std::cout.flush();
  std::cerr.flush();
  ::signal(outcome.stopSignal, SIG_DFL);
  ::raise(outcome.stopSignal);
}

// curl's own line says what timed out; this one says what the tool did.
void reportStall(const CurlOutcome& outcome, const std::string& source) {
  if (outcome.signal != 0 || outcome.status != kCurlTimedOut) return;
  std::cerr << source << " stalled (under 1 KB/s for " << stallSeconds() << " s) — gave up on it\n";
}

// A reason from the readers, told about the file under its final name.
std::string problemOf(const std::string& localName, const std::exception& e) {
  if (const auto* file = dynamic_cast<const BundleFileError*>(&e)) return localName + ": " + file->reason();
  return localName + ": " + e.what();
}

}  // namespace

std::string bundleFileProblem(const std::string& localName, const fs::path& path) {
  try {
    if (localName == "tokenizer.json") {
      Tokenizer::load(path.string());
    } else if (localName.ends_with(".onnx")) {
      onnxModelOutputs(path);
    } else if (!parseBundleJson(path, readBundleFile(path, kMaxBundleJsonBytes)).is_object()) {
      return localName + ": not a JSON object";
    }
  } catch (const std::exception& e) {
    return problemOf(localName, e);
  }
  return std::string();
}

std::string bundleProblem(const fs::path& dir) {
  const std::string model = bundleModelPath(dir);
  if (model.empty()) return "no model.int8.onnx or model.fp32.onnx";
  try {
    ModelBundle bundle = readModelBundle(model, dir / "tokenizer.json", {});
    resolveOutputNames(bundle.heads, bundle.headOrderCount, bundle.outputs, model);
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::string();
}

int runCurl(const std::string& url, const std::string& outPath, const std::string& headerFile) {
  const CurlOutcome outcome = runCurlProcess(url, outPath, headerFile);
  return outcome.signal != 0 ? 1 : outcome.status;
}

bool downloadBundleFile(const ModelCatalogEntry& entry, const BundleFile& file, const fs::path& bundleDir,
                        const CliConfig& config) {
  const fs::path target = bundleDir / file.local_name;
  std::error_code existsError;
  if (fs::exists(target, existsError)) {
    const std::string problem = bundleFileProblem(file.local_name, target);
    if (problem.empty()) {
      std::cout << "  " << file.local_name << " — already here\n";
      return true;
    }
    std::cout << "  " << file.local_name << " is here but would not load (" << problem << ")\n";
  }
  std::cout << "  " << file.local_name << " (~" << sizeText(file.approx_bytes) << ")\n";
  const fs::path part = target.string() + ".part";

  // What arrived must read as the daemon reads it; anything else (an error
  // page, a cut download) is dropped, and the next source tried.
  const auto arrived = [&](const CurlOutcome& outcome, const std::string& source) {
    stopIfInterrupted(outcome, part);
    reportStall(outcome, source);
    if (outcome.signal != 0 || outcome.status != 0) return false;
    const std::string problem = bundleFileProblem(file.local_name, part);
    if (problem.empty()) return true;
    std::cerr << problem << " — not kept\n";
    removeQuietly(part);
    return false;
  };
  // A mirror the user names is the only source asked: the model hub, its
  // licence and its sign-in are another host's business.
  const std::optional<std::string> ownMirror = userMirror();
  bool fetched = arrived(runCurlProcess(mirrorUrl(entry.id, file.remote_path), part.string(), ""),
                         ownMirror ? "the mirror " + *ownMirror : std::string("the mirror"));
  if (!fetched && ownMirror) {
    std::cerr << "the mirror " << *ownMirror << " (VELMORA_MODEL_MIRROR) did not serve " << file.remote_path
              << "; no other source is asked while it is set\n";
  } else if (!fetched) {
    removeQuietly(part);
    const std::string hub = hubUrl(entry, file.remote_path);
    const char* token = std::getenv("VELMORA_HF_TOKEN");
    if (token != nullptr && *token != '\0') {
      const std::string value = token;
      TokenHeaderFile header(stateDir(config) / ".hf-token.header");
      if (value.find_first_of("\r\n") != std::string::npos) {
        // A line break would add header lines of its own to the request.
        std::cerr << "VELMORA_HF_TOKEN holds a line break — not sending it\n";
      } else if (header.write(value)) {
        const CurlOutcome outcome = runCurlProcess(hub, part.string(), header.path().string());
        removeQuietly(header.path());
        fetched = arrived(outcome, "the model hub");
      }
    } else {
      const CurlOutcome outcome = runCurlProcess(hub, part.string(), "");
      const bool curlFailed = outcome.signal != 0 || outcome.status != 0;
      fetched = arrived(outcome, "the model hub");
      if (curlFailed && entry.gated) explainGatedModel(entry, file);
    }
  }
  if (!fetched) {
    std::cerr << "download failed: " << file.remote_path << '\n';
    removeQuietly(part);
    return false;
  }
  fs::rename(part, target);
  return true;
}

}  // namespace velmora
