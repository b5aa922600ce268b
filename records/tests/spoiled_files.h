#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace velmora::records_test {

// Ways a private file (a key) can become one someone else could have written
// or read, with the words its loader uses to refuse it.
struct SpoiledFile {
  const char* name;
  void (*spoil)(const std::string& path);
  const char* problem;
  bool needsRoot;  // only root can give a file away
};

inline const std::vector<SpoiledFile>& spoiledFiles() {
  static const std::vector<SpoiledFile> cases = {
      {"group may write", [](const std::string& p) { ::chmod(p.c_str(), 0620); },
       "is open to group or others (mode 0620); make it owner-only with chmod 600", false},
      {"others may write", [](const std::string& p) { ::chmod(p.c_str(), 0606); },
       "is open to group or others (mode 0606); make it owner-only with chmod 600", false},
      {"group may read", [](const std::string& p) { ::chmod(p.c_str(), 0640); },
       "is open to group or others (mode 0640); make it owner-only with chmod 600", false},
      {"everyone may read", [](const std::string& p) { ::chmod(p.c_str(), 0644); },
       "is open to group or others (mode 0644); make it owner-only with chmod 600", false},
      {"another user's", [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); },
       "is owned by another user (uid 65534)", true},
  };
  return cases;
}

}  // namespace velmora::records_test
