#pragma once
// The last lines of a log read from its start with flat memory.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace diagnostics {

inline constexpr std::size_t kTailLines = 80;
// A line longer than this keeps only its first bytes, so one huge line (a
// binary file with no line breaks) cannot hold gigabytes in memory.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The last `keep` lines of a byte stream fed in pieces, holding at most `keep`
// lines (each at most kMaxLineBytes) at any time. A line ends at "\n"; a "\r"
// before it is dropped; bytes that are not UTF-8 are replaced by U+FFFD, and
// the lines after them still count.
class LineTail {
 public:
  explicit LineTail(std::size_t keep = kTailLines) : keep_(keep) {}
  void feed(std::string_view bytes);
  // The kept lines, the unterminated last line included.
  [[nodiscard]] std::vector<std::string> finish();

 private:
  void push_line();
  std::size_t keep_;
  std::deque<std::string> lines_;  // raw bytes, decoded at finish
  std::string current_;
  bool current_cut_ = false;
};

}  // namespace diagnostics
