#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/detected_entity.h"
#include "detect/vault.h"
#include "detect/visible_text.h"

namespace velmora {

// Places the finds made in the plain reading of `text` back where they
// stand in it, each replacement in the writing of its value. A value meant
// everywhere may be written with a layout character at one place and
// plainly at another, and a word of a person's name may stand alone so
// written: each such writing becomes a find of its own, as the rewrite goes
// by the bytes.
void placeInWrittenText(const VisibleText& visible, std::string_view text, std::vector<DetectedEntity>& entities);

// For a word of a person's name the vault holds, written with a layout
// character inside (a surname with a soft hyphen) or in capitals with SS
// for ß ("WEISS" for Weiß), the same word of the name's pseudonym in that
// writing: the word stands for the name as its plain writing does. Nothing
// for any other text.
std::optional<std::string> pseudonymWordInWritingOf(const Vault& vault, std::string_view written);

}  // namespace velmora
