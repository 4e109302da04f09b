/*
 * Checks the file log writer. Each message goes into the file behind its own timestamp line, and
 * opening the file truncates what was there before. Write reports a byte count that includes the
 * stamp, and a path that cannot be created is an error naming that path. Files go in the temp
 * directory with the process id in their names.
 */
#include "utils/log_writer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/log.hpp"
#include "utils/entry.hpp"

namespace {

std::string TempPath(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string(name) + std::to_string(::getpid()) + ".log"))
      .string();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TQLogWriter, TimestampLineThenTheMessageAndTheFileStartsEmpty) {
  const std::string path = TempPath("tqlog");
  {
    std::ofstream old(path);
    old << "left over from an earlier run\n";
  }
  {
    auto w = utils::OpenLogFile(path);
    ASSERT_TRUE(w);
    platform::Log("first {}", 1);
    platform::Log("two\nlines");
    // Clears the sink inside the scope, before w is destroyed, so later Log calls no longer reach
    // this writer.
    platform::SetLogSink(nullptr);
  }
  // The stamp line is a date, then a time with milliseconds, then a newline; the message follows
  // as given, with its own newlines kept.
  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\n)";
  EXPECT_TRUE(
      std::regex_match(Slurp(path), std::regex(stamp + "first 1\n" + stamp + "two\nlines\n")))
      << Slurp(path);
  std::filesystem::remove(path);
}

TEST(TQLogWriter, WriteReturnsTheWholeCount) {
  const std::string path = TempPath("tqlogcount");
  auto w = utils::NewLogWriter(path);
  ASSERT_TRUE(w);
  auto [n, ec] = (*w)->Write("hello\n");
  EXPECT_FALSE(ec);
  // The expected count is one stamp line, 23 characters and a newline, plus the message; the
  // literal only supplies that length, whatever the clock reads.
  EXPECT_EQ(n, std::string("2026-06-09 04:01:29.007\nhello\n").size());
  std::filesystem::remove(path);
}

TEST(TQLogWriter, UncreatableFileIsAnError) {
  auto w = utils::NewLogWriter("/nonexistent-dir/x.log");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Message().find("/nonexistent-dir/x.log"), std::string::npos);
}

}  // namespace
