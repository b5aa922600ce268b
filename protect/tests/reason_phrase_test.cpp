/*
 * Checks reasonPhrase against a table: a code it knows, standard or provider-specific such as 529
 * or 599, yields its own phrase even when another is given; otherwise the given phrase is kept, or
 * "Unknown" when it is empty.
 */
#include "protect/reason_phrase.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace reason_phrase_test {

TEST(ReasonPhrase, StandardAndProviderCodesBeforeTheGivenPhrase) {
  struct Case {
    unsigned code;
    const char* given;
    const char* phrase;
  };
  const Case cases[] = {
      {200, "", "OK"},
      {200, "Fine", "OK"},
      {429, "", "Too Many Requests"},
      {503, "", "Service Unavailable"},
      {529, "", "Overloaded"},
      {529, "Site Overloaded", "Overloaded"},
      {599, "", "Network Connect Timeout Error"},
      {520, "Web Server Returned an Unknown Error", "Web Server Returned an Unknown Error"},
      {299, "", "Unknown"},
      {999, "", "Unknown"},
  };
  for (const Case& c : cases) {
    // All rows share one assertion, so the trace names the failing row.
    SCOPED_TRACE(std::to_string(c.code) + " " + c.given);
    EXPECT_EQ(reasonPhrase(c.code, c.given), c.phrase);
  }
}

}  // namespace
}  // namespace velmora
