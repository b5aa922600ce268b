#pragma once

#include <string>

#include "records/transcript.h"

namespace velmora {

// How many entries the transcript document shows, newest first.
inline constexpr size_t kTranscriptDocumentLimit = 100;

// The transcript document {"entries":[...]} over the RAM transcript, written
// compactly. Bytes that are not valid UTF-8 (a body cut mid-character, a body
// that never was text) come out as U+FFFD, so the document can always be
// written.
std::string transcriptDocument(const Transcript& transcript);

}  // namespace velmora
