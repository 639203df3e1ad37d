/*
 * Parses an absolute URL into its components and writes such a URL back out as text. The parser
 * cleans the input, then runs a state machine over it one byte at a time, with an extra
 * end-of-input step so that the last component gets closed. Text collects in a shared buffer until
 * a delimiter shows what it was; then it is checked, percent-encoded or normalized and stored.
 * Hosts go through a separate chain that tells IPv6, IPv4, plain domain and opaque hosts apart and
 * returns them in canonical form. Failures come back as a message in the expected result, and the
 * first one ends the parse.
 */
#include "base/url.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace base::url {
namespace {

// Lies outside 0 to 255, so no input byte can be taken for the end as long as bytes are widened
// through unsigned char.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }
// Valid only for characters that is_hex accepts; 'F' becomes 'f' through the 0x20 bit and yields
// 15.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first, since this form of std::equal reads as many elements from b as
  // a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// The percent-encode sets, each a superset of the one before.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  // Control bytes, DEL and all non-ASCII bytes are encoded in every set, so each byte of a
  // multi-byte character becomes its own escape.
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    // SpecialQuery and Path each build on Query, and Userinfo builds on Path. None of the sets
    // holds '%', so escapes already in the input pass through and are not encoded twice.
    case Set::SpecialQuery: return in_set(c, Set::Query) || c == '\'';
    case Set::Path: return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void encode_into(std::string& out, unsigned char c, Set set) {
  if (in_set(c, set)) {
    out += fmt::format("%{:02X}", c);
  } else {
    out += static_cast<char>(c);
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands. Decoding is a single pass:
    // "%2541" becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}
// Adding '%' means that an escape still present after the one decoding pass makes the domain
// invalid.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f; }

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x"); saturates above 2^32.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix sets the radix: "010" is 8, "0x10" is 16 and "08" is refused. A bare "0x" leaves no
  // digits and counts as 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix)
      d = c - '0';
    else
      return std::nullopt;
    // The cap keeps long digit strings from overflowing 64 bits and is still above every limit
    // that parse_ipv4 tests, so such a number is refused there.
    v = std::min<std::uint64_t>(v * radix + d, std::uint64_t{1} << 40);
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    // The result has at least one part, which lets callers use back() freely: "" gives one empty
    // part, and "a." gives "a" and "". The parts are views into s and must not outlive it.
    parts.push_back(s.substr(start, dot == s.npos ? s.npos : dot - start));
    if (dot == s.npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // All-digit labels count even when they are not valid numbers. A host ending in "08" is thus
  // sent to parse_ipv4 and fails, instead of passing as a domain name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  // The last part fills all bytes that the earlier ones leave: with one part it may reach 2^32 -
  // 1, with three 65535, with four 255.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
    return std::unexpected("invalid IPv4 address");
  std::uint64_t v = numbers.back();
  // For "1.2.3" this adds 1 << 24 and 2 << 16 to 3, giving 1.2.0.3.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  const auto bad = [] { return std::unexpected(std::string("invalid IPv6 address")); };
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  // Index of the first piece after "::", or -1 while none has been seen; a second "::" is an
  // error.
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    // The "::" itself takes up one piece, left at zero, so it stands for at least one piece.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress != -1) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // Four hex digits at most, so the value fits 16 bits; a fifth digit falls through to the error
    // below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      // The digits were read as hex but belong to a dotted IPv4 tail, so step back and read them
      // again as decimal.
      p -= length;
      // The IPv4 tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return bad();
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return bad();
        }
        if (!is_digit(at(p))) return bad();
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          // Here -1 means no digit yet. A digit after a leading 0 is refused, so "0" passes and
          // "01" does not.
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return bad();
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return bad();
          ++p;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something: "1:" fails here, while in "1::" the second
      // colon is left for the compression branch.
      if (at(p) == kEof) return bad();
    } else if (at(p) != kEof) {
      return bad();
    }
    a[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end and leaves zeros in the gap. For "::1", piece is 2
    // and compress is 1, so one swap takes the 1 from index 1 to index 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  // Serialize: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Starting best_len at 1 leaves a lone zero piece written out, and the strict comparison keeps
    // the first of equally long runs.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After an earlier piece its own ':' is already written, so one more completes "::"; only a
      // run at the start needs both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    std::string out;
    for (unsigned char c : input) {
      // An opaque host is neither decoded nor lowercased; apart from these refused characters, it
      // only has controls and non-ASCII bytes escaped.
      if (forbidden_host_char(c)) return std::unexpected("invalid host character");
      encode_into(out, c, Set::C0);
    }
    return out;
  }
  // Decoding comes before the checks, so an escaped delimiter cannot slip through: "a%2Fb" turns
  // into "a/b" and is refused, while "ex%61mple" becomes "example".
  const std::string domain = base::text::lossy_utf8(percent_decode(input));
  std::string ascii;
  for (unsigned char c : domain) {
    if (c >= 0x80) return std::unexpected("international domain names are not supported");
    ascii += lower(static_cast<char>(c));
  }
  // Runs on the lowercased text, so "XN--" is caught as well, in any label.
  for (auto label : split_dots(ascii))
    if (label.starts_with("xn--")) return std::unexpected("international domain names are not supported");
  if (ascii.empty()) return std::unexpected("empty host");
  for (unsigned char c : ascii)
    if (forbidden_domain_char(c)) return std::unexpected("invalid domain character");
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
// Escaped dots count as dots here because path buffers keep the escapes of the input.
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment
};

}  // namespace

bool Url::special() const { return special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    // Keeps a path that begins with an empty segment from reading as a host.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string input;
  for (char c : raw.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  // Repairing the text first means that a malformed sequence in a path or query is escaped as
  // U+FFFD, "%EF%BF%BD".
  input = base::text::lossy_utf8(input);

  Url url;
  std::vector<std::string> segments;  // the path while it is a list
  bool opaque_path = false;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  State state = State::SchemeStart;
  // Signed, because states move p backwards to have a character read again.
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  const auto char_at = [&](std::ptrdiff_t i) { return i < n ? static_cast<unsigned char>(input[i]) : kEof; };
  const auto remaining_starts = [&](std::ptrdiff_t i, char c) { return i + 1 < n && input[i + 1] == c; };
  const auto shorten = [&] {
    if (url.scheme == "file" && segments.size() == 1 && normalized_drive_letter(segments[0])) return;
    if (!segments.empty()) segments.pop_back();
  };

  // The loop always adds 1, so --p in a state hands the same character to the next state, and ++p
  // skips one. At the end of input --p also brings the end marker round again, until a state
  // consumes it.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = char_at(p);
    const bool special = special_scheme(url.scheme);
    // A backslash separates like '/' in special schemes only; elsewhere it is ordinary text.
    const bool slash = c == '/' || (special && c == '\\');
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          return std::unexpected("relative URL without a base");
        }
        break;
      case State::Scheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          // A moved-from string has unspecified contents, and the later states rely on an empty
          // buffer.
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (special_scheme(url.scheme)) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          return std::unexpected("relative URL without a base");
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts(p, '/'))
          ++p;
        else
          --p;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // An earlier '@' turns out to be part of the credentials: "a@b@h" gives the username
          // "a%40b" and the host "h". Only the first ':' splits off the password.
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (unsigned char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url.password : url.username, ch, Set::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return std::unexpected("credentials without a host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        // Colons within brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected("empty host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || slash || c == '?' || c == '#') {
          --p;
          if (special && buffer.empty()) return std::unexpected("empty host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Testing after each digit keeps the 32-bit value from overflowing, however many
              // digits follow.
              if (port > 65535) return std::unexpected("invalid port number");
            }
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::unexpected("invalid port number");
        }
        break;
      case State::File:
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer)) {
            state = State::Path;  // the buffer starts the path
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == kEof || slash || c == '?' || c == '#') {
          if (double_dot(buffer)) {
            // As the web's parser does: ".." above the root of a non-special URL leaves no empty segment.
            const bool was_empty = segments.empty();
            shorten();
            if (!slash && (special || !was_empty)) segments.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            // A final "." or ".." names a directory, so an empty segment keeps the closing slash:
            // "/a/." gives "/a/" and "/a/b/.." also gives "/a/", while "/a/./b" gives "/a/b".
            segments.emplace_back();
          } else if (!single_dot(buffer)) {
            // A drive written as "C|" is stored as "C:", the only form that shorten recognizes.
            if (url.scheme == "file" && segments.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
            segments.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          encode_into(buffer, static_cast<unsigned char>(c), Set::Path);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // An opaque path such as that of "mailto:a@b" goes straight into url.path, without
          // segments or dot handling.
          encode_into(url.path, static_cast<unsigned char>(c), Set::C0);
        }
        break;
      case State::Query:
        if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          encode_into(*url.query, static_cast<unsigned char>(c), special ? Set::SpecialQuery : Set::Query);
        }
        break;
      case State::Fragment:
        if (c != kEof) encode_into(*url.fragment, static_cast<unsigned char>(c), Set::Fragment);
        break;
    }
    // Tested after the switch, so that the end marker is handled once p reaches n; a state that
    // stepped back gets another round.
    if (p >= n) break;
  }

  // An opaque path is already complete, and rebuilding it from the empty segment list would erase
  // it.
  if (!opaque_path) {
    url.path.clear();
    for (const auto& s : segments) url.path += "/" + s;
  }
  return url;
}

}  // namespace base::url
