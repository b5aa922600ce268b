#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace velmora::gazetteer {

// What the words around a capitalised word at [start, end) tell of it: a
// given name that is also an ordinary word ("Chad", "Carol", "Will") is
// taken for a person only where one of these holds.

// A greeting or a thank-you opening the sentence before it ("Hi Chad,",
// "Thanks, Carol!", "Dear Will"), or a closing on the line above it that
// it signs alone ("Best regards,\nMark").
bool greetedAt(std::string_view text, size_t start, size_t end);

// Addressed by name with a comma: closing a sentence of prose ("See you
// tomorrow, Chad.") or opening a question or a request ("Chad, can you
// check it?").
bool addressedAt(std::string_view text, size_t start, size_t end);

// What people do, after it: "will join", "said", "wrote", "and I" ...
bool doingAfter(std::string_view text, size_t end);

// What follows a name that shows a person: what people do, or another
// name of a list ("Carol and Chad").
bool personShownAfter(std::string_view text, size_t end);

// A heading that lists people before it: "Attendees: ", "Teilnehmer: ".
bool peopleHeadingBefore(std::string_view text, size_t start);

// What joins two names of a list of people at [from, to): ", ", " and ",
// ", and ", " & ", " or ", " und ", " oder ", " et ", " e ", " y ".
bool joinsListOfPeople(std::string_view text, size_t from, size_t to);

// A given name standing alone, in text order.
struct NameCandidate {
  size_t start;
  size_t end;
  bool ordinary;  // also an ordinary word
  bool person = false;
};

// Marks the candidates the text shows as persons: each one greeted,
// addressed or doing what people do, and each member of a list of given
// names ("Carol, Chad, Anna", "Carol and Chad") where one member is no
// ordinary word or one of those marks the list (a heading of people before
// it, a greeting before its first member, a doing after its last).
void markPeople(std::string_view text, std::vector<NameCandidate>& candidates);

}  // namespace velmora::gazetteer
