/*
 * Joins the words of a phrase into a SecretString, counts code points, and compares texts ignoring
 * the case of ASCII letters only.
 */
#include "wallet/text.hpp"

#include "base/text.hpp"

namespace wallet::text {

eth::SecretString join_words(std::string_view s) {
  eth::SecretString out;
  bool in_word = false, any = false;
  for (std::size_t i = 0; i < s.size();) {
    // An invalid sequence counts as one non-space unit, kept as it is.
    const auto cp = base::text::decode(s, i);
    const std::size_t len = cp ? cp->length : base::text::invalid_length(s, i);
    const bool space = cp && base::text::is_space(cp->value);
    if (!space) {
      // The space is written when the next word starts, not when one ends, so white space at
      // either end leaves nothing: "  a  b " becomes "a b".
      if (!in_word && any) out.push_back(' ');
      out.append(s.substr(i, len));
      any = true;
    }
    in_word = !space;
    i += len;
  }
  return out;
}

std::size_t char_count(std::string_view s) { return base::text::count_code_points(s); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace wallet::text
