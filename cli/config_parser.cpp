/*
 * Reads and writes the settings file's flat `key: value` format. parseConfigLines splits the text
 * into entries keyed by name, each remembering its line, with scalars unquoted and bracketed lists
 * split at commas. applyConfig then checks each known key and lays the valid values over
 * CliConfig's defaults. Both collect every problem as a readable line instead of stopping at the
 * first, and unknown keys get a near spelling from suggestKey. quoteScalar is the writing side of
 * unquoteScalar, escaping exactly the characters it decodes.
 */
#include "cli/config_parser.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace velmora {
namespace {

// Both the unknown-key check and suggestKey read this list; a key listed here without its own
// branch in applyConfig ends up in the port branch.
constexpr const char* kKnownKeys[] = {"mode",      "model_dir", "endpoint_url",   "anthropic_port", "openai_port",
                                      "control_port", "state_dir", "names", "intercept_apps", "intercept_port"};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Drops a "#" comment that stands outside quotes; an unclosed quote keeps
// its flag to the end of the line.
std::string withoutComment(const std::string& line) {
  bool inDouble = false;
  bool inSingle = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Inside double quotes a backslash skips the next character, so an escaped quote does not end
    // the string; single quotes have no escapes. For `url: "a\"#b" # note` only ` # note` is
    // dropped.
    if (inDouble && c == '\\') {
      ++i;
    } else if (c == '\'' && !inDouble) {
      inSingle = !inSingle;
    } else if (c == '"' && !inSingle) {
      inDouble = !inDouble;
    } else if (c == '#' && !inDouble && !inSingle) {
      return line.substr(0, i);
    }
  }
  return line;
}

std::optional<int32_t> parsePort(const std::string& text) {
  // A leading minus passes the digit check, so from_chars reads the negative value and the range
  // check rejects it. "-" and the empty string fail at once, "+80" fails the digit check, an
  // overflow fails in from_chars, and "08080" gives 8080.
  size_t start = text.starts_with('-') ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

const char* phraseFor(const std::string& key) {
  if (key == "mode") return "off, watch or protect";
  if (key == "model_dir" || key == "state_dir") return "a directory path";
  if (key == "endpoint_url") return "a URL";
  if (key == "names") return "true or false";
  // Every other key is described as a port; intercept_apps never reaches this, since applyConfig
  // handles it first.
  return "a port number";
}

// The entry's scalar, or nothing (and a problem) when it is a list.
std::optional<std::string> requireScalar(const ConfigEntry& entry, const std::string& key, const std::string& prefix,
                                         std::vector<std::string>& problems, const char* phrase) {
  if (entry.is_list) {
    problems.push_back(prefix + "`" + key + "` takes " + phrase + ", not a list");
    return std::nullopt;
  }
  return entry.value;
}

// A user or password before the host.
bool carriesCredentials(const std::string& url) {
  const size_t begin = url.find("://");
  const size_t from = begin == std::string::npos ? 0 : begin + 3;
  const size_t end = url.find_first_of("/?#", from);
  return url.substr(from, end == std::string::npos ? std::string::npos : end - from).find('@') != std::string::npos;
}

}  // namespace

// Only spaces and tabs count as blanks; parseConfigLines strips a trailing carriage return before
// it trims.
std::string trimBlanks(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string unquoteScalar(const std::string& s) {
  const size_t n = s.size();
  // A single character, even a lone quote, comes back unchanged.
  if (n < 2) return s;
  if (s.front() == '"' && s.back() == '"') {
    std::string out;
    for (size_t i = 1; i + 1 < n; ++i) {
      // Only \n and \t are decoded; any other escaped character is kept without its backslash. A
      // backslash right before the closing quote is kept as is, so `"a\"` reads as `a\`.
      if (s[i] == '\\' && i + 2 < n) {
        const char b = s[++i];
        out += b == 'n' ? '\n' : b == 't' ? '\t' : b;
      } else {
        out += s[i];
      }
    }
    return out;
  }
  // Single-quoted text is taken verbatim, backslashes included.
  if (s.front() == '\'' && s.back() == '\'') return s.substr(1, n - 2);
  return s;
}

std::string quoteScalar(const std::string& s) {
  if (s.empty()) return "\"\"";
  // Quoting is added where reading back would change the value: edge spaces would be trimmed, a
  // leading quote or [ would be read as quoting or a list, # would start a comment and a comma
  // would split a list item.
  const bool quote = s.front() == ' ' || s.back() == ' ' || s.front() == '"' || s.front() == '\'' ||
                     s.front() == '[' || s.find_first_of("\t\n\"#,:\\") != std::string::npos;
  if (!quote) return s;
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

int editDistance(const std::string& a, const std::string& b) {
  std::vector<int> previous(b.size() + 1);
  std::vector<int> current(b.size() + 1);
  // Two rows of the usual edit-distance table; after each swap, previous holds the latest row,
  // which is why the result is read from it.
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::string suggestKey(const std::string& key) {
  // Starting at 4 limits suggestions to keys at most three edits away, and the strict comparison
  // keeps the earlier listed key on a tie: `mdoe` is two substitutions from `mode`.
  int best = 4;
  std::string candidate;
  for (const char* known : kKnownKeys) {
    const int distance = editDistance(key, known);
    if (distance < best) {
      best = distance;
      candidate = known;
    }
  }
  return candidate;
}

ConfigEntries parseConfigLines(const std::string& text, std::vector<std::string>& problems) {
  ConfigEntries entries;
  // Some editors start a UTF-8 file with a byte order mark.
  size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  int32_t number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string raw = text.substr(start, end - start);
    start = end + 1;
    // Every line is counted, blank and comment lines included, so each message gives the line
    // number an editor shows.
    ++number;
    const std::string where = "line " + std::to_string(number);

    if (raw.ends_with('\r')) raw.pop_back();
    const std::string line = trimBlanks(withoutComment(raw));
    if (line.empty()) continue;
    // raw is tested rather than line, because trimming removed the indentation; a line holding
    // only an indented comment was already skipped above.
    if (isBlank(raw.front())) {
      problems.push_back(where + ": indentation is not part of this file's format (flat keys only)");
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      problems.push_back(where + ": expected `key: value`");
      continue;
    }
    const std::string key = trimBlanks(line.substr(0, colon));
    const std::string value = trimBlanks(line.substr(colon + 1));
    if (key.empty()) {
      problems.push_back(where + ": empty key");
      continue;
    }
    // The first occurrence is kept, and each later one is reported.
    if (entries.contains(key)) {
      problems.push_back(where + ": duplicate key `" + key + "`");
      continue;
    }
    ConfigEntry entry;
    entry.line = number;
    if (!value.empty() && value.front() == '[') {
      if (value.back() != ']') {
        problems.push_back(where + ": unterminated list");
        continue;
      }
      entry.is_list = true;
      // Quotes do not protect a comma: the format has no way to.
      const std::string inner = value.substr(1, value.size() - 2);
      size_t from = 0;
      while (true) {
        const size_t comma = inner.find(',', from);
        // When no comma is left, comma - from still reaches past the end, so substr takes the
        // rest. Items are trimmed and unquoted and empty ones are dropped, so `[a, , b,]` gives a
        // and b.
        const std::string item = unquoteScalar(trimBlanks(inner.substr(from, comma - from)));
        if (!item.empty()) entry.items.push_back(item);
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    } else {
      entry.value = unquoteScalar(value);
    }
    entries.emplace(key, std::move(entry));
  }
  return entries;
}

CliConfig applyConfig(const ConfigEntries& entries, std::vector<std::string>& problems) {
  CliConfig config;
  for (const auto& [key, entry] : entries) {
    const std::string prefix = "line " + std::to_string(entry.line) + ": ";
    const bool known = std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) != std::end(kKnownKeys);
    if (!known) {
      std::string problem = prefix + "unknown key `" + key + "`";
      const std::string candidate = suggestKey(key);
      if (!candidate.empty()) problem += " — did you mean `" + candidate + "`?";
      problems.push_back(problem);
      continue;
    }
    if (key == "intercept_apps") {
      if (entry.is_list) {
        config.intercept_apps = entry.items;
      } else {
        problems.push_back(prefix + "intercept_apps is a list, e.g. [claude-desktop, chatgpt]");
      }
      continue;
    }
    const auto value = requireScalar(entry, key, prefix, problems, phraseFor(key));
    if (!value) continue;

    if (key == "mode") {
      if (*value == "off" || *value == "watch" || *value == "protect") {
        config.mode = *value;
      } else if (*value == "monitor") {
        config.mode = "watch";
      } else {
        problems.push_back(prefix + "mode must be off, watch or protect (got `" + *value + "`)");
      }
    } else if (key == "model_dir") {
      config.model_dir = *value;
    } else if (key == "state_dir") {
      config.state_dir = *value;
    } else if (key == "endpoint_url") {
      // An empty endpoint_url passes both checks and leaves the URL unset.
      if (!value->empty() && !value->starts_with("http://") && !value->starts_with("https://")) {
        problems.push_back(prefix + "endpoint_url must start with http:// or https://");
      } else if (carriesCredentials(*value)) {
        // Not echoed: the daemon's command line, and this file's listing, are
        // visible to others.
        problems.push_back(prefix + "endpoint_url must not carry credentials (user:password@)");
      } else {
        config.endpoint_url = *value;
      }
    } else if (key == "names") {
      if (*value == "true" || *value == "yes" || *value == "on") {
        config.names = true;
      } else if (*value == "false" || *value == "no" || *value == "off") {
        config.names = false;
      } else {
        problems.push_back(prefix + "names must be true or false");
      }
    } else {
      // Every remaining known key is a port key.
      const auto port = parsePort(*value);
      if (!port) {
        problems.push_back(prefix + key + " must be a port between 1 and 65535");
        continue;
      }
      if (key == "anthropic_port") config.anthropic_port = *port;
      if (key == "openai_port") config.openai_port = *port;
      if (key == "control_port") config.control_port = *port;
      if (key == "intercept_port") config.intercept_port = *port;
    }
  }
  // Checked after all entries because it spans two lines, which is why the message has no line
  // prefix.
  if (!config.model_dir.empty() && !config.endpoint_url.empty()) {
    problems.push_back("model_dir and endpoint_url exclude each other — the daemon runs one detection engine per launch");
  }
  return config;
}

}  // namespace velmora
