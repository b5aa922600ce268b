/*
 * Checks that errorText drops the source location Boost appends to a system_error's what(), while
 * keeping its prefix and message, and that it leaves other exceptions' text as it is.
 */
#include "daemon/error_text.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <stdexcept>

namespace velmora {
namespace error_text_test {

TEST(ErrorText, LibraryLocationIsLeftOut) {
  static constexpr boost::source_location where = BOOST_CURRENT_LOCATION;
  const boost::system::error_code located(EPIPE, boost::system::system_category(), &where);
  const boost::system::system_error withPrefix(located, "write");
  // This guards the test itself: unless the library really put " at " into what(), the next check
  // would prove nothing.
  ASSERT_NE(std::string(withPrefix.what()).find(" at "), std::string::npos) << withPrefix.what();
  EXPECT_EQ(errorText(withPrefix), "write: Broken pipe");
  EXPECT_EQ(errorText(boost::system::system_error(boost::asio::error::connection_refused)), "Connection refused");
  // Other exceptions, brackets and all, stay as they are.
  EXPECT_EQ(errorText(std::runtime_error("vault: cannot open x [y]")), "vault: cannot open x [y]");
}

}  // namespace
}  // namespace velmora
