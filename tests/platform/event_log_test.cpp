#include "platform/event_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_files.h"

namespace {

std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

class EventLogTest : public ::testing::Test {
 protected:
  void TearDown() override { StopEventLog(); }
  test_files::TempDirectory dir_{"zq-event-log"};
  std::filesystem::path file_ = dir_.path() / "zenquilostudent.log";
};

TEST_F(EventLogTest, LinesFromManyThreadsStayWholeAndStampedInUtc) {
  StartEventLog(file_.string());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LogEvent("thread " + std::to_string(t) + " event " + std::to_string(i));
    });
  }
  for (std::thread& writer : writers) writer.join();
  LogEvent("two\r\nlines\tand a tab");
  const std::vector<std::string> lines = Lines(file_);
  ASSERT_EQ(lines.size(), 801u);
  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ thread \d event \d+)");
  for (std::size_t i = 0; i < 800; ++i) EXPECT_TRUE(std::regex_match(lines[i], shape)) << lines[i];
  EXPECT_EQ(lines[800].substr(21), "two  lines and a tab");
  EXPECT_EQ(UtcTimestamp(0), "1970-01-01T00:00:00Z");
}

TEST_F(EventLogTest, KeepsOneOlderGenerationWithinTheBound) {
  StartEventLog(file_.string(), 1000);
  for (int i = 0; i < 100; ++i) LogEvent("event " + std::to_string(i) + std::string(30, '.'));
  std::filesystem::path older = file_;
  older += ".1";
  EXPECT_LE(std::filesystem::file_size(file_), 1000u);
  EXPECT_LE(std::filesystem::file_size(older), 1000u);
  const std::vector<std::string> current = Lines(file_);
  const std::vector<std::string> before = Lines(older);
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(before.empty());
  EXPECT_NE(current.back().find("event 99."), std::string::npos);
  // The generations join without a gap: the older one ends where the current one starts.
  const int firstCurrent = std::stoi(current.front().substr(27));
  EXPECT_NE(before.back().find("event " + std::to_string(firstCurrent - 1) + "."), std::string::npos);
}

TEST_F(EventLogTest, AFileThatCannotBeOpenedChangesNothing) {
  LogEvent("before any start: nowhere");
  StartEventLog((dir_.path() / "missing" / "zenquilostudent.log").string());
  LogEvent("dropped");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST(LoggedUrl, LeavesOutTheQueryAndAnyCredentials) {
  const struct {
    const char* url;
    const char* logged;
  } cases[] = {
      {"http://updates.example.org/soft/package.json?r=123&v=7", "http://updates.example.org/soft/package.json"},
      {"https://ann:secret@cache.school/files/a.dll", "https://cache.school/files/a.dll"},
      {"http://ann@host:8080/x#part", "http://host:8080/x"},
      {"http://host/a@b.txt", "http://host/a@b.txt"},
      {"127.0.0.1:3128", "127.0.0.1:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoggedUrl(c.url), c.logged) << c.url;
}

}  // namespace
