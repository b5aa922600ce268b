#pragma once

#include <cstddef>
#include <vector>

namespace velmora {

// Faults in the whole pages of [data, data + bytes) in one call, for memory
// of a megabyte or more about to be written through: one fault per page
// costs far more, in a virtual machine above all. Only advice: where the
// system lacks it, the pages fault in as they are written.
void faultInPages(const void* data, size_t bytes);

// The same for the room a vector has reserved past its values.
template <typename T>
void faultInReserved(const std::vector<T>& list) {
  faultInPages(list.data() + list.size(), (list.capacity() - list.size()) * sizeof(T));
}

}  // namespace velmora
