/*
 * Strips the " [category:value ..." tail that Boost appends to a system_error's message, cutting
 * from its last occurrence; other exceptions keep their text.
 */
#include "daemon/error_text.h"

#include <boost/system/system_error.hpp>

namespace velmora {

std::string errorText(const std::exception& error) {
  std::string text = error.what();
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) {
    const size_t tail = text.rfind(" [" + system->code().to_string());
    if (tail != std::string::npos) text.erase(tail);
  }
  return text;
}

}  // namespace velmora
