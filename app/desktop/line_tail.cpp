/*
 * Cuts a byte stream into lines as pieces arrive, drops the oldest beyond the limit, and decodes
 * the survivors only in finish, when a character split between two pieces is whole again.
 */
#include "desktop/line_tail.hpp"

#include "base/text.hpp"

namespace diagnostics {

void LineTail::push_line() {
  // In a cut line a final "\r" is not the byte before the line break, so it stays.
  if (!current_.empty() && current_.back() == '\r' && !current_cut_) current_.pop_back();
  lines_.push_back(std::move(current_));
  if (lines_.size() > keep_) lines_.pop_front();
  current_.clear();
  current_cut_ = false;
}

void LineTail::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    if (current_.size() < kMaxLineBytes) {
      // With 65,530 bytes held, room is 6, so a 10-byte part adds 6 and marks the line as cut.
      const std::size_t room = kMaxLineBytes - current_.size();
      current_.append(part.substr(0, room));
      if (part.size() > room) current_cut_ = true;
    } else if (!part.empty()) {
      current_cut_ = true;
    }
    if (nl == std::string_view::npos) return;
    push_line();
    bytes.remove_prefix(nl + 1);
  }
}

std::vector<std::string> LineTail::finish() {
  // A last line without its line break still counts; a final "\n" adds no empty line.
  if (!current_.empty()) push_line();
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (auto& l : lines_) out.push_back(base::text::lossy_utf8(l));
  lines_.clear();
  return out;
}

}  // namespace diagnostics
