#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Why a text is no JSON the scanner accepts: "not valid JSON" or "nesting
// deeper than <n> levels".
class JsonScanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads one JSON text front to back without building a document: the reader
// asks for the members and elements it needs and skips the rest. Skipping
// checks the grammar (UTF-8 in strings included) without recursion, and no
// value may nest deeper than `maxDepth` arrays and objects, so a hostile file
// costs neither stack nor copies.
class JsonScanner {
 public:
  JsonScanner(std::string_view text, size_t maxDepth);

  // The first byte of the next value, after white space; 0 at the end.
  char peek();

  // Enters the object or array that comes next; false, consuming nothing,
  // when the next value is something else.
  bool enterObject();
  bool enterArray();
  // The next member's name into `key`, with its ':' consumed; false once the
  // object ends (its '}' consumed).
  bool nextMember(std::string& key);
  // The same with the name as readStringView gives it.
  bool nextMember(std::string_view& key, std::string& scratch);
  // Whether another element follows; false once the array ends.
  bool nextElement();

  // The string that comes next, unescaped into `out`; throws when the next
  // value is no string.
  void readString(std::string& out);
  // The string that comes next: a view into the text when it holds no
  // escape (its text is then its bytes), else unescaped into `scratch`.
  std::string_view readStringView(std::string& scratch);
  // The next value's text, skipped; the scanner then stands after it.
  std::string_view skipValue();
  // Only white space may follow the value read.
  void expectEnd();

  // Where the scanner stands, in bytes of the text.
  size_t position() const { return at_; }

 private:
  [[noreturn]] void fail() const;
  void skipSpace();
  void open(char kind);
  void skipString();
  void skipNumber();
  void skipLiteral(std::string_view word);
  // After a value inside the innermost container: the ',' or its closing.
  bool continues(char close);

  std::string_view text_;
  size_t at_ = 0;
  size_t maxDepth_;
  std::vector<char> open_;  // the containers entered, innermost last
  bool first_ = true;       // no element read yet in the innermost container
};

}  // namespace velmora
