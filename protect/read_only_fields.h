#pragma once

#include <string_view>
#include <vector>

#include "observe/json_walker.h"
#include "observe/protocol.h"

namespace velmora {

// Whether a string of a request is one the provider reads or keeps but
// never sends back in an answer: who the user is (Anthropic's
// metadata.user_id, OpenAI's user and safety_identifier), a tool's
// description and the descriptions, defaults, examples and choices of its
// input schema and of a response schema, a stop sequence. Such a string is
// rewritten like a message's text, so that a schema's choices and a stop
// sequence name what the model reads and writes.
bool isReadOnlyField(Protocol protocol, const std::vector<PathStep>& path);

// Whether a string is a URL the provider fetches as it is written (an
// image's, a file's): its bytes cannot be rewritten. A data URL holds the
// bytes themselves and is none.
bool isFetchedUrl(Protocol protocol, const std::vector<PathStep>& path, std::string_view raw);

}  // namespace velmora
