#pragma once

// What the detectors find in a request's texts: the finds that get
// pseudonyms, and the values left in the strings that go out as they came.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "detect/detected_entity.h"
#include "protect/protector.h"

namespace velmora {

// A find's type as counts and messages name it.
std::string_view typeOrOther(const std::string& type);

// Texts shorter than this are detected on the device afresh each time
// rather than cached: member names, identifiers and a schema's short texts
// are many and cheap to detect, and would push the conversation's message
// texts out of the cache.
inline constexpr size_t kMinCachedOnDevice = 256;

// The cache key of a text's on-device finds, apart from the key of its full
// finds: a text first seen where only the device looks must not pass for
// one the remote detectors have looked at.
uint64_t onDeviceKey(uint64_t hash);

// Runs the detector chain over a text and anchors its finds, keeping only the
// first find of each value: pseudonyms go by value, and a value named on
// every line of a long log must not be held once per line. The result goes
// into the cache under `hash` when one is given.
std::vector<DetectedEntity> detectAfresh(const Protector& protector, std::string_view text, DetectionCache* cache,
                                         uint64_t hash, uint64_t& unanchored, bool onDevice = false);

// Runs the on-device detectors over the strings that go out as they came,
// to tell which values leave in clear text: each distinct value with its
// type. A conversation's own pseudonyms (an earlier answer quoted in a
// thinking block, say) are no leak. Full finds of the same text, where the
// cache has them, serve as well.
std::map<std::string, std::string> findClearText(const Protector& protector, std::string_view body,
                                                 const std::vector<StringSpan>& spans, uint64_t& unanchored);

}  // namespace velmora
