#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "detect/name_scan.h"

namespace velmora::gazetteer {

// What the lexicons make of one word, in the writing it has.
struct WordName {
  const LexiconEntry* given = nullptr;
  const LexiconEntry* surname = nullptr;
  Writing writing = Writing::AsListed;
  // A word of listed names joined by hyphens ("Hans-Peter"): the listed
  // form of the whole; the entries are those of its least ambiguous part.
  std::string givenText;
  std::string surnameText;

  std::string_view givenListed() const { return givenText.empty() ? given->text : std::string_view(givenText); }
  std::string_view surnameListed() const {
    return surnameText.empty() ? surname->text : std::string_view(surnameText);
  }
};

// What the lexicons make of a word as a name: as listed, in capitals
// ("WEISS" for "Weiß"), joined by hyphens ("Hans-Peter"), or in small
// letters where the name is no ordinary word.
WordName nameOfWord(std::string_view word);

struct WordSpan {
  size_t start;
  size_t end;
};

// The given name and the surname of one person as two matches, each meant
// where it stands, that name the whole name their listed forms make.
void addPersonWords(ScanLists& lists, std::string_view text, WordSpan given, std::string_view givenListed,
                    Writing givenWriting, WordSpan surname, std::string_view surnameListed, Writing surnameWriting,
                    uint8_t languages);

// Names whose words stand apart, as lists, tables, mails, tickets, file
// names and Markdown write them: the surname first with a comma ("Schmidt,
// Anna", "SCHMIDT, Anna"), in a mail header ("From: Schmidt Anna <...>")
// or with a slash ("MUELLER/THOMAS MR"), a given name and a surname in
// neighbouring cells of a CSV or SQL row ("1003,Giulia,Rossi,",
// "('Jürgen','Müller',"), with emphasis, a line break or an initial
// between them ("**Thomas** Müller", "Anna\nSchmidt", "Anna M. Schmidt"),
// and joined by "_", "-" or "." or in camel case inside an identifier, in
// either order ("Lebenslauf_Anna_Schmidt.pdf", "AnnaSchmidt",
// "anna_schmidt", "Rückruf_Schmidt_Anna.txt"). Each word
// is a match of its own, meant where it stands, that names the whole name
// it is a word of. Words an earlier rule took are left alone; the words
// taken here are marked covered for the rules after.
void findNamesWrittenApart(std::string_view text, ScanLists& lists);

}  // namespace velmora::gazetteer
