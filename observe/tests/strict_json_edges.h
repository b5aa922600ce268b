#pragma once

#include <string>
#include <vector>

namespace velmora::observe_test {

// Bodies at the edges of strict JSON: text the parser refuses, wherever the
// fault sits, and text it takes with escapes, exponents and a byte-order mark.
inline std::vector<std::string> strictJsonEdgeBodies() {
  return {
      // Text the strict parser refuses, wherever the fault sits.
      "",
      "   ",
      "{\"model\":\"a\"} x",
      "{\"model\":\"a\"}{}",
      "{\"model\":\"a\",}",
      "{\"model\":\"a\" /* c */}",
      "{\"model\":\"bad \xC3\x28 utf8\"}",
      "{\"model\":\"overlong \xC0\xAF\"}",
      "{\"model\":\"surrogate \xED\xA0\x80\"}",
      "{\"model\":\"lone \\ud800\"}",
      "{\"model\":\"ctl \x01\"}",
      "{\"model\":\"m\",\"x\":[1e400]}",
      "{\"model\":\"m\",\"x\":[01]}",
      "{\"model\":\"m\",\"x\":[tru]}",
      "\xEF\xBB{\"model\":\"half-bom\"}",
      std::string("{\"model\":\"a\0\"}", 14),
      // Text it takes.
      "\xEF\xBB\xBF{\"model\":\"after-bom\"}",
      "{\"model\":\"a\"}\n\t ",
      // The parser stops at a NUL that follows a complete value.
      std::string("{\"model\":\"a\"}\0", 14),
      "{\"model\":\"\\u00e9\\ud83d\\ude00\\n\",\"x\":[-0.5e-400,1.5E+3,-0,\"\\/\"]}",
      "{\"model\":\"utf8 \xC3\xA9 \xF0\x9F\x98\x80\"}",
  };
}

}  // namespace velmora::observe_test
