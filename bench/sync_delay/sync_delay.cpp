// Loaded into velmorad with LD_PRELOAD by bench/stream_sync_delay.sh: every
// fsync and fdatasync of the process does its work, then holds the calling
// thread for VELMORA_SYNC_DELAY_US microseconds (0 by default), as a slow
// disk would. Unlike a tracer it touches no other system call.

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

using SyncCall = int (*)(int);

long delayMicros() {
  static const long micros = [] {
    const char* text = std::getenv("VELMORA_SYNC_DELAY_US");
    return text != nullptr ? std::strtol(text, nullptr, 10) : 0L;
  }();
  return micros;
}

void hold() {
  const long micros = delayMicros();
  if (micros <= 0) return;
  timespec left{micros / 1000000, (micros % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int delayed(const char* name, int fd) {
  static thread_local SyncCall fsyncCall = nullptr;
  static thread_local SyncCall fdatasyncCall = nullptr;
  SyncCall& call = name[1] == 's' ? fsyncCall : fdatasyncCall;
  if (call == nullptr) call = reinterpret_cast<SyncCall>(dlsym(RTLD_NEXT, name));
  if (call == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int result = call(fd);
  const int saved = errno;
  hold();
  errno = saved;
  return result;
}

}  // namespace

extern "C" int fsync(int fd) { return delayed("fsync", fd); }
extern "C" int fdatasync(int fd) { return delayed("fdatasync", fd); }
