/*
 * Tests that readEncodedRuns decodes escaped JSON, percent-encoding, quoted-printable bodies and
 * MIME encoded words into the plain text that detection reads, and that replaceInEncodedText
 * writes each replacement back in the encoding of the run it came from. Each case runs the same
 * three steps in order: mayHoldEncodedRuns as a pre-check, readEncodedRuns to decode, then
 * replaceInEncodedText with that decoded result and a fresh MatchState that counts the
 * replacements. A second test feeds texts that only look like escapes and checks that they yield
 * no runs and read back byte for byte.
 */
#include "protect/encoded_text_replace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protect/encoded_runs.h"

namespace velmora {
namespace encoded_text_replace_test {

// Originals to pseudonyms, as a request's rewrite has them.
const RestoreAutomaton& rewrite() {
  // A function-local static built by a lambda is initialised once, and C++ makes that
  // initialisation thread-safe, so every call returns the same automaton.
  static const RestoreAutomaton automaton = [] {
    RestoreAutomaton built;
    // build runs once on the whole pattern list, before rewrite() hands the automaton to any
    // lookup.
    built.build(std::vector<RestorePattern>{
        {"J\xC3\xBCrgen M\xC3\xBCller", "Tobias Kr\xC3\xA4mer", false},
        {"J\xC3\xBCrgen Wei\xC3\x9F", "Lena Vogt", false},
        {"juergen.mueller@gmx.de", "user1@example.com", false},
        {"stefan.krueger@crm-nordlicht.de", "user2@example.com", false},
        {"+49 30 12345678", "+49 30 98765432", false},
    });
    return built;
  }();
  return automaton;
}

// A case pairs the raw text with the decoded form that readEncodedRuns must produce and the text
// that must come back after replacement.
struct Case {
  const char* name;
  std::string text;
  std::string read;      // what detection sees
  std::string expected;  // after the rewrite
};

// Each encoding read where it stands, and the replacement written back in it.
TEST(EncodedTextReplace, ValuesInEncodedRunsAreReadAndWrittenInTheirEncoding) {
  // The expected texts keep each run's own spelling: lower-case percent hex stays lower case, a
  // plus for a space stays a plus, a Latin-1 word gets Latin-1 bytes, two split encoded words come
  // back as one word, and an unchanged escape such as the doubled backslash is left as it was.
  const std::vector<Case> cases = {
      {"escaped JSON after a line number",
       "     1\t{\"name\": \"J\\u00fcrgen Wei\\u00df\", \"a\": \"x\\\\y\"}\n",
       "     1\t{\"name\": \"J\xC3\xBCrgen Wei\xC3\x9F\", \"a\": \"x\\y\"}\n",
       "     1\t{\"name\": \"Lena Vogt\", \"a\": \"x\\\\y\"}\n"},
      {"escaped JSON, replacement with escapes",
       "INFO {\"boss\": \"J\\u00FCrgen M\\u00FCller\"}",
       "INFO {\"boss\": \"J\xC3\xBCrgen M\xC3\xBCller\"}",
       "INFO {\"boss\": \"Tobias Kr\\u00E4mer\"}"},
      {"a backslash that starts no escape",
       R"(C:\Temp\x J\u00fcrgen Wei\u00df)",
       "C:\\Temp\\x J\xC3\xBCrgen Wei\xC3\x9F",
       R"(C:\Temp\x Lena Vogt)"},
      {"escaped angle brackets around a mail",
       "Kr\\u00fcger \\u003cstefan.krueger@crm-nordlicht.de\\u003e",
       "Kr\xC3\xBCger <stefan.krueger@crm-nordlicht.de>",
       "Kr\\u00fcger \\u003cuser2@example.com\\u003e"},
      {"escaped quotes only: other escapes stand as written",
       R"(echo \"C:\Users\nina\" to juergen.mueller%40gmx.de)",
       R"(echo "C:\Users\nina" to juergen.mueller@gmx.de)",
       R"(echo \"C:\Users\nina\" to user1%40example.com)"},
      {"query string",
       "GET /a?email=juergen.mueller%40gmx.de&name=J%C3%BCrgen%20M%C3%BCller HTTP/1.1",
       "GET /a?email=juergen.mueller@gmx.de&name=J\xC3\xBCrgen M\xC3\xBCller HTTP/1.1",
       "GET /a?email=user1%40example.com&name=Tobias%20Kr%C3%A4mer HTTP/1.1"},
      {"form body with plus for space",
       "name=J%c3%bcrgen+M%c3%bcller&x=1",
       "name=J\xC3\xBCrgen M\xC3\xBCller&x=1",
       "name=Tobias+Kr%c3%a4mer&x=1"},
      {"quoted-printable body with a soft line break",
       "Content-Transfer-Encoding: quoted-printable\n\n"
       "Gru=C3=9F, J=C3=BCrgen M=C3=BCller\nTel. +49 30 1234=\n5678\n",
       "Content-Transfer-Encoding: quoted-printable\n\n"
       "Gru\xC3\x9F, J\xC3\xBCrgen M\xC3\xBCller\nTel. +49 30 12345678\n",
       // The soft break the value held stays behind its replacement.
       "Content-Transfer-Encoding: quoted-printable\n\nGru=C3=9F, Tobias Kr=C3=A4mer\nTel. +49 30 98765432=\n\n"},
      {"encoded word, Q",
       "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <x@y.de>",
       "From: J\xC3\xBCrgen M\xC3\xBCller <x@y.de>",
       "From: =?UTF-8?Q?Tobias_Kr=C3=A4mer?= <x@y.de>"},
      {"encoded words, Q, split",
       "From: =?utf-8?q?J=C3=BCrgen_?= =?utf-8?q?M=C3=BCller?= <x@y.de>",
       "From: J\xC3\xBCrgen M\xC3\xBCller <x@y.de>",
       "From: =?utf-8?q?Tobias_Kr=C3=A4mer?= <x@y.de>"},
      {"encoded word in Latin-1, Q",
       "From: =?iso-8859-1?Q?J=FCrgen_M=FCller?= <x@y.de>",
       "From: J\xC3\xBCrgen M\xC3\xBCller <x@y.de>",
       "From: =?iso-8859-1?Q?Tobias_Kr=E4mer?= <x@y.de>"},
      {"encoded word in Latin-1, B",
       "Subject: =?ISO-8859-1?B?SvxyZ2VuIE38bGxlcg==?=",
       "Subject: J\xC3\xBCrgen M\xC3\xBCller",
       "Subject: =?ISO-8859-1?B?VG9iaWFzIEty5G1lcg==?="},
      {"quoted-printable body in Latin-1",
       "Content-Type: text/plain; charset=\"ISO-8859-1\"\nContent-Transfer-Encoding: quoted-printable\n\n"
       "Gr=FC=DFe, J=FCrgen M=FCller\n",
       "Content-Type: text/plain; charset=\"ISO-8859-1\"\nContent-Transfer-Encoding: quoted-printable\n\n"
       "Gr\xC3\xBC\xC3\x9F" "e, J\xC3\xBCrgen M\xC3\xBCller\n",
       "Content-Type: text/plain; charset=\"ISO-8859-1\"\nContent-Transfer-Encoding: quoted-printable\n\n"
       "Gr=FC=DFe, Tobias Kr=E4mer\n"},
      {"encoded word, B",
       "Subject: =?UTF-8?B?QW46IErDvHJnZW4gTcO8bGxlcg==?=",
       "Subject: An: J\xC3\xBCrgen M\xC3\xBCller",
       "Subject: =?UTF-8?B?QW46IFRvYmlhcyBLcsOkbWVy?="},
  };
  // SCOPED_TRACE attaches the case name to any failure inside the loop, so a failing row can be
  // told apart from the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text must pass the pre-check and then yield at least one run; otherwise the replacement
    // step below would be tested on text that was never decoded.
    ASSERT_TRUE(mayHoldEncodedRuns(c.text));
    const EncodedText read = readEncodedRuns(c.text);
    ASSERT_TRUE(read.holdsRuns());
    EXPECT_EQ(read.text, c.read);
    // A fresh MatchState for each case keeps replacements from one text out of the next text's
    // count.
    MatchState match;
    EXPECT_EQ(replaceInEncodedText(rewrite(), c.text, read, match), c.expected);
    // At least one replacement shows that the value was found in its decoded form and rewritten,
    // not just passed through unchanged.
    EXPECT_GT(match.replacements, 0u);
  }
}

// What only looks like an escape is read as it stands, so that the values
// in it are still found.
TEST(EncodedTextReplace, LookalikesOfEscapesAreReadAsWritten) {
  // The lookalikes are a printf format with a percent sign, a Windows path whose backslashes sit
  // before letters, hex pairs after equals signs, and a lone percent sign or an unfinished
  // encoded-word opener.
  const std::vector<std::string> texts = {
      "printf(\"%02d\", n); tel=4930123456",
      "C:\\Users\\nina\\new",
      "a=1F b=3D c=C3",
      "50%OFF, =?x?",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Finding no runs means the text goes to detection as written, which readEncodedText confirms
    // by returning it unchanged.
    EXPECT_FALSE(readEncodedRuns(text).holdsRuns());
    EXPECT_EQ(readEncodedText(text), text);
  }
}

}  // namespace encoded_text_replace_test
}  // namespace velmora
