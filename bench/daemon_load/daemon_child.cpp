/*
 * Runs velmorad as a child process with its standard output on a pipe, reads the start-up banner
 * from that pipe, and reads the child's memory and descriptor figures from /proc while it runs.
 * The constructor forks and execs. readBanner collects output until the expected ending. stop
 * sends SIGTERM and reaps the child, and the destructor kills and reaps any child that was not
 * stopped. Free helpers take a port number out of the banner and make temporary directories.
 */
#include "bench/daemon_load/daemon_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace velmora::bench {

DaemonChild::DaemonChild(const std::vector<std::string>& args, const std::string& binary,
                         const std::string& hostsFile) {
  int out[2];
  // Both ends are close-on-exec. dup2 in the child clears that flag on stdout only, so neither raw
  // pipe end survives exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // A binary given, or VELMORAD, runs another build of the program, an
  // older one to compare.
  const char* fromEnvironment = std::getenv("VELMORAD");
  std::string program = binary;
  // Order of choice: the binary argument, then a non-empty VELMORAD, then the build-time path.
  if (program.empty()) program = fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : VELMORAD_PATH;
  std::vector<std::string> argvText = {program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The argument pointers are built before fork, so the child only has to call execv.
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Never outlive a test run that crashed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], STDOUT_FILENO);
    if (!hostsFile.empty()) {
      // A new mount namespace, made recursively private so the bind mount stays out of the
      // parent's view, then the file is bound over /etc/hosts for this child alone. Status 126
      // means this setup failed and 127 means execv failed.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        std::perror("velmora bench: cannot give the daemon its own /etc/hosts");
        ::_exit(126);
      }
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // With the parent's write end closed, a read returns 0 once the child's stdout is closed, which
  // readBanner treats as failure.
  out_ = out[0];
}

DaemonChild::~DaemonChild() {
  // Kills and reaps the child if stop was never called, so the object never leaves a child behind.
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(out_);
}

// Output builds up in text_ across calls. Returns everything read so far once it ends with `end`,
// or an empty string on timeout, end of file or a read error.
std::string DaemonChild::readBanner(std::string_view end, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!text_.ends_with(end)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd fd{out_, POLLIN, 0};
    // A poll timeout or interruption loops back to the deadline check.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return {};
    text_.append(buffer, static_cast<size_t>(n));
  }
  return text_;
}

int DaemonChild::stop() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exited_ = true;
  // A death by signal maps to 128 plus the signal number, as shells report it: SIGKILL gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// Returns the number after the field name, in kB as /proc reports it; std::stoll skips the leading
// spaces. Returns -1 when the field is absent or the file cannot be read.
int64_t statusKb(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
  }
  return -1;
}

}  // namespace

int64_t DaemonChild::residentKb() const { return statusKb(pid_, "VmRSS:"); }

int64_t DaemonChild::peakResidentKb() const { return statusKb(pid_, "VmHWM:"); }

// Diagnostic text: Anonymous and Rss from smaps_rollup, then RssAnon, RssFile and RssShmem with
// spaces removed, such as "RssAnon:12345kB".
std::string DaemonChild::residentSplit() const {
  std::ifstream rollup("/proc/" + std::to_string(pid_) + "/smaps_rollup");
  std::string line, out;
  while (std::getline(rollup, line)) {
    for (const char* key : {"Anonymous:", "Rss:"}) {
      if (line.starts_with(key)) out += line.substr(0, line.find(" kB")) + " kB; ";
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:") || line.starts_with("RssFile:") || line.starts_with("RssShmem:")) {
      std::string compact;
      for (const char c : line) {
        if (c != ' ' && c != '\t') compact += c;
      }
      out += compact + " ";
    }
  }
  return out;
}

int64_t DaemonChild::openDescriptors() const {
  int64_t count = 0;
  std::error_code ec;
  // An error ends the iteration and returns the count so far, so a process that has gone gives 0.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

uint16_t portAfter(const std::string& banner, std::string_view marker) {
  const auto at = banner.find(marker);
  if (at == std::string::npos) return 0;
  // std::stoi reads the digits right after the marker and stops at the first non-digit. The result
  // is 0 when the marker is absent.
  return static_cast<uint16_t>(std::stoi(banner.substr(at + marker.size())));
}

std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the directory, so the returned path already
  // exists.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace velmora::bench
