/*
 * Table tests for utils helpers: byte counts written as readable text, the TQClientPairError
 * message, which error codes count as a closed connection, and CloseConnWrite on a missing or
 * never-opened connection.
 */
#include "utils/helpers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

namespace {

TEST(NumBytesToReadableString, Table) {
  // Below 1024 the count is printed as a whole number with "Bytes", and zero or negative counts as
  // "0 bytes". Above that, each unit divides by 1024 and prints two decimals. The text stays in KB
  // up to 1024.00 KB and tops out at GB, so INT64_MAX reads 8589934592.00 GB.
  const std::pair<int64_t, const char*> cases[] = {
      {-5, "0 bytes"},         {0, "0 bytes"},          {1, "1 Bytes"},
      {1000, "1000 Bytes"},    {1023, "1023 Bytes"},    {1024, "1.00 KB"},
      {1152, "1.12 KB"},  // 1.125: ties go to the even digit
      {1536, "1.50 KB"},       {1048575, "1024.00 KB"}, {1048576, "1.00 MB"},
      {10485760, "10.00 MB"},  {52428800, "50.00 MB"},  {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"}, {5905580032, "5.50 GB"}, {INT64_MAX, "8589934592.00 GB"},
  };
  for (const auto& [n, want] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(utils::NumBytesToReadableString(n), want);
  }
}

TEST(TQClientPairError, Message) {
  // The message puts the number first, then "id:" and the id.
  EXPECT_EQ((utils::TQClientPairError{"abc", 5}).Message(), "5 id: abc");
}

TEST(IsClosedConnError, Table) {
  namespace ae = boost::asio::error;
  EXPECT_FALSE(utils::IsClosedConnError(boost::system::error_code{}));
  EXPECT_FALSE(utils::IsClosedConnError(make_error_code(platform::Errc::kEof)));
  EXPECT_FALSE(utils::IsClosedConnError(ae::eof));
  EXPECT_FALSE(utils::IsClosedConnError(make_error_code(platform::Errc::kTimeout)));
  EXPECT_FALSE(utils::IsClosedConnError(ae::connection_reset));
  EXPECT_FALSE(utils::IsClosedConnError(ae::broken_pipe));  // the peer's doing, not ours
  EXPECT_TRUE(utils::IsClosedConnError(make_error_code(platform::Errc::kClosed)));
  EXPECT_TRUE(utils::IsClosedConnError(ae::bad_descriptor));
  EXPECT_TRUE(utils::IsClosedConnError(ae::operation_aborted));
  // An Error::Invalid carrying this text counts as closed. One saying only "closed" does not, and
  // neither does an empty Error.
  EXPECT_TRUE(
      utils::IsClosedConnError(platform::Error::Invalid("Use of Closed Network Connection")));
  EXPECT_FALSE(utils::IsClosedConnError(platform::Error::Invalid("closed")));
  EXPECT_FALSE(utils::IsClosedConnError(platform::Error{}));
}

TEST(CloseConnWrite, NoConnectionOrClosedConnectionIsNoError) {
  EXPECT_FALSE(utils::CloseConnWrite(nullptr));
  boost::asio::io_context ctx;
  // A socket that was never opened stands for a closed connection, and CloseConnWrite reports no
  // error for it, just as for nullptr.
  platform::Conn conn(platform::tcp::socket(ctx), platform::CapPlace{});
  EXPECT_FALSE(utils::CloseConnWrite(&conn));
}

}  // namespace
