#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Whether a user's own value reads as a person's name, in any letter case:
// a listed given name that is no ordinary word, then one to three words of
// letters ("Jane Doe"). Such a value stands for its words one by one as a
// person's name does.
bool readsAsPersonName(std::string_view value);

// The writings a value is met in besides its own, each once: all capitals,
// all small letters, each word with a capital first.
std::vector<std::string> otherWritingsOf(std::string_view value);

// The replacement in the writing `form` is of `value`: "ACME LTD" of
// "Acme Ltd" gives the replacement in capitals.
std::string inWritingOf(std::string_view form, std::string_view value, std::string_view replacement);

}  // namespace velmora
