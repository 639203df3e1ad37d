/*
 * Reads and writes the two JSON texts without touching the disk. Both parsers go through
 * parse_json, which turns bad text into nullopt, and then test each field's type before taking its
 * value. What move_record_text writes, parse_move_record accepts again as long as both paths are
 * usable.
 */
#include "library/root_files.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace library {

namespace {

// A JSON value, or nothing for text that is not UTF-8 JSON.
std::optional<nlohmann::json> parse_json(std::string_view text) {
  if (!base::text::is_utf8(text)) return std::nullopt;
  // The false turns exceptions off, so a syntax error comes back as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool usable_path(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  // get_ref throws on a type mismatch, so the string test has to come first.
  const auto& s = v.get_ref<const std::string&>();
  return s.starts_with('/') && s.find('\0') == std::string::npos;
}

}  // namespace

std::optional<std::string> parse_root_file(std::string_view text) {
  auto j = parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("libraryRoot");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  std::string trimmed(base::text::trim(it->get_ref<const std::string&>()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<MoveRecord> parse_move_record(std::string_view text) {
  auto j = parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto from = j->find("from"), to = j->find("to"), how = j->find("how");
  if (from == j->end() || to == j->end() || how == j->end()) return std::nullopt;
  if (!usable_path(*from) || !usable_path(*to) || !how->is_string()) return std::nullopt;
  const auto& h = how->get_ref<const std::string&>();
  // Any other word voids the record rather than falling back to one of the two kinds of move.
  if (h != "copy" && h != "rename") return std::nullopt;
  return MoveRecord{from->get<std::string>(), to->get<std::string>(), h == "copy"};
}

std::string move_record_text(const MoveRecord& record) {
  nlohmann::ordered_json j{{"from", record.from_root}, {"to", record.to_root}, {"how", record.copy ? "copy" : "rename"}};
  // The paths come normalized, hence UTF-8; a stray byte would still not throw.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace library
