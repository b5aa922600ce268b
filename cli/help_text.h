#pragma once

#include <string>

namespace velmora {

// The text of one help topic ("" is the general text); false for a topic
// without text. The ports topic reads the configuration file, quietly.
bool helpText(const std::string& topic, std::string& text);

}  // namespace velmora
