#include "service/core/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace torvik::service {
namespace {

// Lines of a few sizes, up to beyond a pipe's atomic write size, each naming its writer and number.
std::string line_of(int writer, int n) {
  const std::size_t sizes[] = {10, 300, 5000};
  const std::string head = "writer " + std::to_string(writer) + " line " + std::to_string(n) + " ";
  return head + std::string(sizes[n % 3], static_cast<char>('a' + writer));
}

constexpr int kWriters = 12;
constexpr int kLines = 300;

// Every writer starts at once, so their lines meet.
void write_from_threads(std::ostream& out) {
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&out, &go, w] {
      while (!go) std::this_thread::yield();
      for (int n = 0; n < kLines; ++n) log_line(out, line_of(w, n));
    });
  }
  go = true;
  for (auto& t : writers) t.join();
}

void expect_whole_lines(const std::string& text) {
  std::set<std::string> expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 0; n < kLines; ++n) expected.insert(line_of(w, n));
  }
  std::istringstream in(text);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    EXPECT_EQ(expected.count(line), 1u) << "a line not written whole: " << line.substr(0, 60);
  }
  EXPECT_EQ(count, expected.size());
}

TEST(LogLines, LinesFromManyThreadsStayWhole) {
  std::ostringstream stream;
  write_from_threads(stream);
  expect_whole_lines(stream.str());

  // The standard error, read through a pipe while the threads write.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  std::string read_back;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) read_back.append(buffer, static_cast<std::size_t>(n));
  });
  write_from_threads(std::cerr);
  ::dup2(saved, STDERR_FILENO);  // the pipe's last writer closes: the reader ends
  ::close(saved);
  reader.join();
  ::close(fds[0]);
  expect_whole_lines(read_back);
}

}  // namespace
}  // namespace torvik::service
