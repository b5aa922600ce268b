/*
 * Holds the spans of data members of source objects under Anthropic Messages while a request is
 * parsed, and records which sources declare type "text". A source's type may come after its data,
 * so policies are only chosen in release, after every hold call. Held data is Frozen unless its
 * source is text; text data in a message whose index is below knownMessages is Substituted, later
 * ones DetectSubstitute.
 */
#include "protect/text_source_data.h"

namespace velmora {
namespace {

// True when the last two steps are keys "source" and member, e.g.
// messages#0/content#1/source/data.
bool endsInSourceMember(const std::vector<PathStep>& path, std::string_view member) {
  const size_t n = path.size();
  return n >= 2 && !path[n - 1].is_index && path[n - 1].key == member && !path[n - 2].is_index &&
         path[n - 2].key == "source";
}

// The path of the source object a member belongs to, as one key.
std::string sourceKey(const std::vector<PathStep>& path) {
  std::string key;
  // Drops the last step, so a source's type and data share one key, e.g.
  // "/messages#0/content#1/source".
  for (size_t k = 0; k + 1 < path.size(); ++k) {
    key += path[k].is_index ? "#" + std::to_string(path[k].index) : "/" + path[k].key;
  }
  return key;
}

}  // namespace

bool TextSourceData::hold(const std::vector<PathStep>& path, StringSpan span, std::string_view raw) {
  if (protocol_ != Protocol::AnthropicMessages) return false;
  if (endsInSourceMember(path, "type")) {
    if (raw == "text") textSources_.insert(sourceKey(path));
    return false;
  }
  // Data is only held when messageIndexOf yields an index; release dereferences that index.
  if (!endsInSourceMember(path, "data") || !messageIndexOf(path)) return false;
  held_.push_back({path, span});
  return true;
}

void TextSourceData::release(
    uint64_t knownMessages,
    const std::function<void(FieldPolicy, const std::vector<PathStep>&, StringSpan)>& take) const {
  for (const Held& held : held_) {
    FieldPolicy policy = FieldPolicy::Freeze;
    if (textSources_.contains(sourceKey(held.path))) {
      policy = *messageIndexOf(held.path) < knownMessages ? FieldPolicy::Substitute : FieldPolicy::DetectSubstitute;
    }
    take(policy, held.path, held.span);
  }
}

}  // namespace velmora
