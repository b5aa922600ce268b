#pragma once

#include <cstddef>
#include <string>

namespace velmora {

// What `readSmallFile` found.
struct SmallFile {
  bool missing = false;  // nothing at the path
  std::string error;     // why it was not read, without the path; empty when read
  std::string text;
};

// The whole of a regular file of at most `limit` bytes. Anything else (a
// directory, a FIFO, a device, a larger file) is refused without waiting on
// it or reading past the limit.
SmallFile readSmallFile(const std::string& path, size_t limit);

}  // namespace velmora
