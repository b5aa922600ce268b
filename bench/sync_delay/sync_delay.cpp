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

SyncCall next(const char* name) { return reinterpret_cast<SyncCall>(dlsym(RTLD_NEXT, name)); }

int delayed(SyncCall call, int fd) {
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

extern "C" int fsync(int fd) {
  static const SyncCall real = next("fsync");
  return delayed(real, fd);
}

extern "C" int fdatasync(int fd) {
  static const SyncCall real = next("fdatasync");
  return delayed(real, fd);
}
