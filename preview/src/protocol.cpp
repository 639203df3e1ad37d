/*
 * Writes the listener's request line and reads the answer to it. read_answer takes one line of
 * bounded length, has it parsed, then applies check_answer, so an Answer it returns is either a
 * refusal or names a listed file and a start inside it. Faults in the line come back as
 * InvalidData; errors of the reader pass through unchanged.
 */
#include "preview/protocol.hpp"

#include <fmt/format.h>

namespace preview {

namespace protocol {

std::expected<Answer, std::string> parse_answer(std::string_view line) {
  Answer a;
  std::string error;
  if (!read_answer_json(line, a, error)) return std::unexpected(std::move(error));
  return a;
}

}  // namespace protocol

namespace listen {

std::string request_line(std::string_view hash, std::uint32_t file, std::uint64_t start_ms) {
  return Request{1, std::string(hash), file, start_ms}.to_line();
}

std::expected<void, std::string> check_answer(const Answer& a) {
  if (a.v != 1) return std::unexpected(fmt::format("unknown protocol version {}", a.v));
  if (a.files.size() > protocol::kMaxFiles) return std::unexpected(std::string("too many files"));
  for (const auto& f : a.files) {
    if (f.name.empty() || f.name.size() > protocol::kMaxNameBytes)
      return std::unexpected(fmt::format("bad file name ({} bytes)", f.name.size()));
  }
  // A refusal needs no file or start, but its version and file list have been checked above.
  if (a.refusal) return {};
  if (!a.file) return std::unexpected(std::string("answer without a file"));
  // With 3 files the valid indexes are 0 to 2; the duration lookup below relies on this.
  if (*a.file >= a.files.size()) return std::unexpected(std::string("answer file is not in its list"));
  if (!a.start_ms) return std::unexpected(std::string("answer without a start"));
  if (*a.start_ms >= a.files[*a.file].duration_ms)
    return std::unexpected(std::string("answer starts past the end of the file"));
  return {};
}

std::expected<Answer, io::Error> read_answer(io::BufReader& reader) {
  auto line = reader.read_until('\n', protocol::kAnswerLineLimit);
  if (!line) return std::unexpected(std::move(line.error()));
  // A missing newline means the limit was reached or the input ended early.
  if (line->empty() || line->back() != '\n') return std::unexpected(io::invalid_data("answer line too long or cut"));
  const std::string_view text(reinterpret_cast<const char*>(line->data()), line->size() - 1);
  auto answer = protocol::parse_answer(text);
  if (!answer) return std::unexpected(io::invalid_data(std::move(answer.error())));
  if (auto ok = check_answer(*answer); !ok) return std::unexpected(io::invalid_data(std::move(ok.error())));
  return std::move(*answer);
}

}  // namespace listen

}  // namespace preview
