#include "observe/json_members.h"

#include <algorithm>
#include <vector>

#include "observe/plain_json_sax.h"

namespace velmora {
namespace {

using nlohmann::json;

bool listed(std::span<const std::string_view> names, std::string_view key) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

// Builds the document as the library's own DOM parser does (a repeated member
// replaces the earlier one), leaving out the members nobody reads.
class PrunedBuilder {
 public:
  PrunedBuilder(json& root, const JsonKeyFilter& filter) : root_(root), filter_(filter) {}

  bool null() { return put(json()); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(json::number_integer_t value) { return put(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(json(value)); }
  bool string(json::string_t& value) { return put(json(std::move(value))); }
  bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (skip_depth_ > 0) return true;
    pending_ = nullptr;  // an unlisted member is left out with its value
    const bool whole = whole_depth_ == 0 && listed(filter_.whole, name);
    if (whole || whole_depth_ > 0 || listed(filter_.keep, name)) {
      pending_ = &(*stack_.back())[name];
      pending_whole_ = whole;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Where the next value goes, or null when it is skipped.
  json* target() {
    if (stack_.empty()) return &root_;
    if (stack_.back()->is_array()) {
      stack_.back()->push_back(json());
      return &stack_.back()->back();
    }
    json* slot = pending_;
    pending_ = nullptr;
    return slot;
  }

  bool put(json&& value) {
    if (skip_depth_ > 0) return true;
    if (json* slot = target()) *slot = std::move(value);
    pending_whole_ = false;
    return true;
  }

  bool open(json::value_t type) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    json* slot = target();
    if (!slot) {
      skip_depth_ = 1;
      return true;
    }
    *slot = json(type);
    stack_.push_back(slot);
    if (pending_whole_) whole_depth_ = stack_.size();
    pending_whole_ = false;
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (whole_depth_ == stack_.size()) whole_depth_ = 0;
    stack_.pop_back();
    return true;
  }

  json& root_;
  const JsonKeyFilter& filter_;
  std::vector<json*> stack_;  // open containers; pointers stay valid as only the innermost grows
  json* pending_ = nullptr;   // the member whose value comes next
  bool pending_whole_ = false;  // and it is kept with everything inside
  std::size_t skip_depth_ = 0;
  std::size_t whole_depth_ = 0;  // stack size of the outermost container kept whole, 0 for none
};

}  // namespace

std::optional<std::string> jsonStringMember(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get_ref<const std::string&>();
}

std::optional<int64_t> jsonIntMember(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    // Two's complement wrap, well defined since C++20.
    return static_cast<int64_t>(it->get<uint64_t>());
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

nlohmann::json parseJsonStrict(std::string_view text) {
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                               /*ignore_comments=*/false);
}

json parseJsonPruned(std::string_view text, const JsonKeyFilter& filter) {
  json root;
  const bool parsed = saxParseStrict(text, [&] {
    root = json();
    return PrunedBuilder(root, filter);
  });
  // Moved, never copied: a copy recurses as deep as the document.
  if (!parsed) root = json(json::value_t::discarded);
  return root;
}

}  // namespace velmora
