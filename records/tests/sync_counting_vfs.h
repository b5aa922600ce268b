/*
 * While it lives, registers a copy of SQLite's default VFS as the new default, changed only in
 * xOpen. Each opened file gets a File header placed in front of the real VFS's file state, and its
 * method table forwards every call to that inner file, counting xSync calls in the owning object.
 * Tests read the count through syncs() to see how many syncs an operation caused. Connections
 * opened before construction keep the VFS they had. Copying is deleted because SQLite holds the
 * address of vfs and pAppData points back at this object.
 */
#pragma once

#include <sqlite3.h>

#include <stdexcept>

namespace velmora::records_test {

// While alive, the default VFS for new connections: the system's VFS with a
// count of the syncs of every file it opens (database, log, journal).
class SyncCountingVfs {
 public:
  SyncCountingVfs() {
    real = sqlite3_vfs_find(nullptr);
    if (real == nullptr) throw std::runtime_error("no default VFS");
    vfs = *real;
    // Each file SQLite allocates for this VFS must hold the header and then the real file's state;
    // for example, a 16-byte header and a 120-byte real file need 136 bytes.
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    vfs.zName = "velmora-sync-counting";
    // pAppData is how the static open finds this object and its counter.
    vfs.pAppData = this;
    vfs.xOpen = &open;
    // The second argument makes this VFS the default, so later connections that name no VFS open
    // their files through it.
    if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) throw std::runtime_error("VFS not registered");
  }
  ~SyncCountingVfs() { sqlite3_vfs_unregister(&vfs); }
  SyncCountingVfs(const SyncCountingVfs&) = delete;
  SyncCountingVfs& operator=(const SyncCountingVfs&) = delete;

  // The count only grows while the object lives, and it covers syncs of every file opened through
  // this VFS, whichever connection opened it.
  int syncs() const { return count; }

 private:
  // The real file's state follows this header in the same allocation.
  struct File {
    sqlite3_file base;
    SyncCountingVfs* owner;
    // The real file's state starts right after this header, inside the szOsFile bytes reserved by
    // the constructor.
    sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  // This cast is valid only for files opened by open, because it assumes the File layout.
  static File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* in(sqlite3_file* f) { return self(f)->inner(); }

  static int open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    auto* owner = static_cast<SyncCountingVfs*>(v->pAppData);
    File* file = self(f);
    // SQLite calls xClose only on a file whose pMethods is set. Leaving it null until the inner
    // open has set its own methods means a failed inner open leaves nothing to close.
    file->base.pMethods = nullptr;
    file->owner = owner;
    const int rc = owner->real->xOpen(owner->real, name, file->inner(), flags, out);
    if (file->inner()->pMethods != nullptr) file->base.pMethods = &kMethods;
    return rc;
  }

  static int close(sqlite3_file* f) { return in(f)->pMethods->xClose(in(f)); }
  static int read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return in(f)->pMethods->xRead(in(f), b, n, o);
  }
  static int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    return in(f)->pMethods->xWrite(in(f), b, n, o);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 n) {
    return in(f)->pMethods->xTruncate(in(f), n);
  }
  static int sync(sqlite3_file* f, int flags) {
    // The count goes up before the call is forwarded, so a sync that fails is still counted.
    ++self(f)->owner->count;
    return in(f)->pMethods->xSync(in(f), flags);
  }
  static int size(sqlite3_file* f, sqlite3_int64* n) { return in(f)->pMethods->xFileSize(in(f), n); }
  static int lock(sqlite3_file* f, int l) { return in(f)->pMethods->xLock(in(f), l); }
  static int unlock(sqlite3_file* f, int l) { return in(f)->pMethods->xUnlock(in(f), l); }
  static int reserved(sqlite3_file* f, int* r) {
    return in(f)->pMethods->xCheckReservedLock(in(f), r);
  }
  static int control(sqlite3_file* f, int op, void* arg) {
    return in(f)->pMethods->xFileControl(in(f), op, arg);
  }
  static int sector(sqlite3_file* f) { return in(f)->pMethods->xSectorSize(in(f)); }
  static int traits(sqlite3_file* f) { return in(f)->pMethods->xDeviceCharacteristics(in(f)); }
  static int shmMap(sqlite3_file* f, int region, int bytes, int extend, void volatile** p) {
    return in(f)->pMethods->xShmMap(in(f), region, bytes, extend, p);
  }
  static int shmLock(sqlite3_file* f, int offset, int n, int flags) {
    return in(f)->pMethods->xShmLock(in(f), offset, n, flags);
  }
  static void shmBarrier(sqlite3_file* f) { in(f)->pMethods->xShmBarrier(in(f)); }
  static int shmUnmap(sqlite3_file* f, int remove) {
    return in(f)->pMethods->xShmUnmap(in(f), remove);
  }

  // Version 2: no memory-mapped reads, so every read goes through xRead.
  static constexpr sqlite3_io_methods kMethods = {
      2,      &close,   &read,    &write,  &truncate,   &sync,    &size,
      &lock,  &unlock,  &reserved, &control, &sector,    &traits,  &shmMap,
      &shmLock, &shmBarrier, &shmUnmap, nullptr, nullptr};

  // The VFS that was the default at construction; every forwarded file call ends in it.
  sqlite3_vfs* real = nullptr;
  // The copy registered with SQLite; it must stay at this address while it is registered.
  sqlite3_vfs vfs{};
  int count = 0;
};

}  // namespace velmora::records_test
