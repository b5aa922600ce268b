#pragma once

#include <string_view>
#include <vector>

#include "detect/detected_entity.h"
#include "detect/visible_text.h"

namespace velmora {

// Places the finds made in the plain reading of `text` back where they
// stand in it, each replacement in the writing of its value. A value meant
// everywhere may be written with a layout character at one place and
// plainly at another, and a word of a person's name may stand alone so
// written: each such writing becomes a find of its own, as the rewrite goes
// by the bytes.
void placeInWrittenText(const VisibleText& visible, std::string_view text, std::vector<DetectedEntity>& entities);

}  // namespace velmora
