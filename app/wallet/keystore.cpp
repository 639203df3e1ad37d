/*
 * Keeps the wallet on disk as a JSON store whose payload, the private key and optional phrase, is
 * sealed with AES-256-GCM under an Argon2id key made from the password. Saving runs
 * encrypt_payload, then write_store, which backs up the old file before replacing it; opening runs
 * read_store, then decrypt_payload, which ends in the hand-written payload reader. Preferences
 * live unencrypted in a file of their own. ensure_store_path fills the shared WalletState once
 * with the path and preferences, and the folder lock from lock_files must be held while files are
 * removed or preferences written.
 */
#include "wallet/keystore.hpp"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "wallet/eth/address.hpp"
#include "wallet/eth/hex.hpp"
#include "wallet/eth/random.hpp"

namespace wallet::keystore {
namespace fs = std::filesystem;

namespace {

// Takes no argument, so call it straight after the failing system call, before another call can
// overwrite errno.
WalletError errno_error() { return WalletError::io(base::file::last_error()); }

Result<std::string> read_file(const fs::path& path) {
  auto text = base::file::read_all(path);
  if (!text) return std::unexpected(WalletError::io(text.error()));
  return std::move(*text);
}

// The store and everything copied from it: private whatever the umask.
constexpr base::file::WriteMode kPrivate{0600, true};
// The preferences hold no secret: created like any other file of the program.
constexpr base::file::WriteMode kUsual{0666, false};

// "<stem>.<pid>.<random>": two program instances writing at once must never
// share a temporary file, or one would truncate or rename away the other's.
Result<fs::path> unique_temp(const fs::path& stem) {
  std::array<std::uint8_t, 8> tag;
  if (auto ok = eth::random_fill(tag); !ok) return std::unexpected(err(ok.error()));
  fs::path tmp = stem;
  tmp += fmt::format(".{}.{}", ::getpid(), eth::to_hex(tag));
  return tmp;
}

// Durable replace of `target` through a fresh temporary file next to it,
// which never outlives a failed attempt.
Result<void> replace_file(const fs::path& tmp_stem, const fs::path& target, std::string_view bytes,
                          base::file::WriteMode mode) {
  auto tmp = unique_temp(tmp_stem);
  if (!tmp) return std::unexpected(tmp.error());
  // The temporary name is unique to this attempt, so removing it after a failure cannot touch
  // another writer's file. The result of unlink is ignored because the file may never have been
  // created, and the caller needs the first error.
  if (auto ok = base::file::replace(*tmp, target, bytes, mode); !ok) {
    (void)::unlink(tmp->c_str());
    return std::unexpected(WalletError::io(ok.error().code));
  }
  return {};
}

// "wallet.enc.tmp", the stem of the store's temporary files.
fs::path store_temp_stem(const fs::path& store) {
  fs::path stem = store;
  stem.replace_extension(".tmp");
  return stem;
}

Result<void> make_dirs(const fs::path& dir) {
  // A bare file name has an empty parent path, meaning the current folder, and needs nothing
  // created.
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(WalletError::io(ec));
  return {};
}

// Refuses a repeated member among `known` at the top level of a JSON text;
// nlohmann's DOM reader would silently keep the last one.
class TopLevelDuplicates : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TopLevelDuplicates(std::initializer_list<std::string_view> known) : known_(known) {}
  std::optional<std::string> duplicate;
  std::optional<std::string> parse_failure;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Arrays count as well as objects, so depth 1 at a key means a member of the outermost object.
  // In [{"version":1}] the key sits at depth 2 and is ignored.
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    bool is_known = false;
    for (auto name : known_) is_known |= (name == k);
    // insert reports false in second when the name was already there. Only known names are stored,
    // so repeated unknown members pass.
    if (is_known && !seen_.insert(k).second) {
      duplicate = k;
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    parse_failure = ex.what();
    return false;
  }

 private:
  // Views, not copies: the names must outlive the handler. The callers here pass string literals.
  std::vector<std::string_view> known_;
  std::set<std::string> seen_;
  int depth_ = 0;
};

// Parses text as one JSON object whose `known` members may appear at most once.
Result<nlohmann::json> parse_object(std::string_view text, std::initializer_list<std::string_view> known) {
  TopLevelDuplicates sax(known);
  nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  if (sax.duplicate) return std::unexpected(WalletError::json(fmt::format("duplicate field `{}`", *sax.duplicate)));
  if (sax.parse_failure) return std::unexpected(WalletError::json(*sax.parse_failure));
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(WalletError::json("invalid JSON"));
  if (!j.is_object())
    return std::unexpected(WalletError::json(fmt::format("expected a JSON object, got {}", j.type_name())));
  return j;
}

// --- The secret payload, read and written by hand so that no copy of the key
// or phrase lands in memory that is not wiped (a JSON library keeps token
// buffers of its own).

void append_escaped(eth::SecretString& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character in the test below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c < 0x20) {
          out.append(fmt::format("\\u{:04x}", c));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// A recursive-descent JSON reader over a view, with pos_ as its only state. Helpers advance pos_
// past what they accept; on failure it may stop anywhere, so the whole read must be abandoned. The
// text must outlive the reader, which never copies it as a whole. Values end up in SecretString
// buffers, including those of members it skips.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view t) : t_(t) {}

  Result<SecretPayload> read() {
    std::optional<eth::SecretString> key;
    // The outer optional records that the member was seen, the inner one whether it held a string.
    // That way a second "mnemonic" is a duplicate even when the first was null.
    std::optional<std::optional<eth::SecretString>> mnemonic;
    ws();
    if (!eat('{')) return fail("expected `{`");
    ws();
    if (!eat('}')) {
      while (true) {
        ws();
        eth::SecretString name;
        // A comma leads back here, so {"a":1,} fails: a member name must follow.
        if (!string(name)) return fail("expected a member name");
        ws();
        if (!eat(':')) return fail("expected `:`");
        ws();
        if (name == std::string_view("private_key")) {
          if (key) return std::unexpected(WalletError::json("duplicate field `private_key`"));
          eth::SecretString v;
          if (peek() != '"') return type_error("private_key", "a string");
          if (!string(v)) return fail("invalid string");
          key = std::move(v);
        } else if (name == std::string_view("mnemonic")) {
          if (mnemonic) return std::unexpected(WalletError::json("duplicate field `mnemonic`"));
          // Tried before the quote test, so that null is accepted and any other non-string gets
          // the type error.
          if (literal("null")) {
            mnemonic.emplace(std::nullopt);
          } else {
            eth::SecretString v;
            if (peek() != '"') return type_error("mnemonic", "a string or null");
            if (!string(v)) return fail("invalid string");
            mnemonic.emplace(std::move(v));
          }
        } else if (!skip_value(0)) {
          return fail("invalid value");
        }
        ws();
        if (eat(',')) continue;
        if (eat('}')) break;
        return fail("expected `,` or `}`");
      }
    }
    ws();
    if (pos_ != t_.size()) return fail("trailing characters");
    if (!key) return std::unexpected(WalletError::json("missing field `private_key`"));
    SecretPayload p{std::move(*key), std::nullopt};
    // A missing mnemonic and a null one give the same payload, without a phrase.
    if (mnemonic && *mnemonic) p.mnemonic = std::move(**mnemonic);
    return p;
  }

 private:
  // Messages carry an offset or a field name but never a piece of the input, which may be the key
  // or the phrase. The offset is where reading stopped, which can lie past the offending
  // character.
  std::unexpected<WalletError> fail(std::string_view what) const {
    return std::unexpected(WalletError::json(fmt::format("{} at offset {}", what, pos_)));
  }
  std::unexpected<WalletError> type_error(std::string_view field, std::string_view want) const {
    return std::unexpected(WalletError::json(fmt::format("invalid type for `{}`: expected {}", field, want)));
  }
  // The end of the text reads as NUL, so number tests need no bounds check of their own.
  char peek() const { return pos_ < t_.size() ? t_[pos_] : '\0'; }
  bool eat(char c) {
    // The bounds test tells a real NUL byte from the one peek gives at the end.
    if (peek() != c || pos_ >= t_.size()) return false;
    ++pos_;
    return true;
  }
  void ws() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
  }
  bool literal(std::string_view word) {
    // substr shortens itself near the end, so a truncated word just fails to match. pos_ never
    // exceeds the size, beyond which substr would throw. A word run on, like "nullx", matches here
    // and fails in the caller at the x.
    if (t_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Reads exactly four hex digits of either case into v, most significant first: "20ac" gives
  // 0x20AC.
  bool hex4(std::uint32_t& v) {
    if (pos_ + 4 > t_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = t_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  // Encodes one code point as one to four bytes: 0x20AC takes the three-byte branch and gives E2
  // 82 AC. Surrogates must be ruled out or combined beforehand, as string does. The stack buffer
  // is wiped because it may hold a character of the secret.
  static void put_utf8(eth::SecretString& out, std::uint32_t cp) {
    char b[4];
    std::size_t n;
    if (cp < 0x80)
      b[0] = static_cast<char>(cp), n = 1;
    else if (cp < 0x800)
      b[0] = static_cast<char>(0xC0 | cp >> 6), b[1] = static_cast<char>(0x80 | (cp & 0x3F)), n = 2;
    else if (cp < 0x10000)
      b[0] = static_cast<char>(0xE0 | cp >> 12), b[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
      b[2] = static_cast<char>(0x80 | (cp & 0x3F)), n = 3;
    else
      b[0] = static_cast<char>(0xF0 | cp >> 18), b[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
      b[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F)), b[3] = static_cast<char>(0x80 | (cp & 0x3F)), n = 4;
    out.append(std::string_view(b, n));
    OPENSSL_cleanse(b, sizeof b);
  }
  // Appends the decoded string to out and leaves pos_ after the closing quote. Raw control
  // characters, unknown escapes and a missing closing quote fail, and out then holds a partial
  // value that callers drop.
  bool string(eth::SecretString& out) {
    if (!eat('"')) return false;
    while (pos_ < t_.size()) {
      const char c = t_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= t_.size()) return false;
      const char e = t_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo;
            if (!literal("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          put_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // Checks the JSON number grammar without computing a value. After a leading 0 no further integer
  // digit is taken, so in 01 the 1 is left over and the caller fails on it.
  bool number() {
    const std::size_t start = pos_;
    eat('-');
    if (eat('0')) {
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return false;
    }
    if (eat('.')) {
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    return pos_ > start;
  }
  // Steps over the value of an unknown member, still checking its syntax. Each nested container
  // adds one to depth, and anything past 64 is refused so that hostile nesting cannot exhaust the
  // stack.
  bool skip_value(int depth) {
    if (depth > 64) return false;
    const char c = peek();
    if (c == '"') {
      eth::SecretString ignored;
      return string(ignored);
    }
    if (c == '{' || c == '[') {
      // The bracket that must close this container, so [1} fails. After a comma another element is
      // required, which rejects [1,] as well.
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      ws();
      if (eat(close)) return true;
      while (true) {
        ws();
        if (c == '{') {
          eth::SecretString ignored;
          if (!string(ignored)) return false;
          ws();
          if (!eat(':')) return false;
          ws();
        }
        if (!skip_value(depth + 1)) return false;
        ws();
        if (eat(',')) continue;
        return eat(close);
      }
    }
    if (literal("true") || literal("false") || literal("null")) return true;
    return number();
  }

  std::string_view t_;
  std::size_t pos_ = 0;
};

// Shows printable ASCII in quotes and anything else as hex, so a newline appears as 0x0a and
// cannot break up the message.
std::string symbol_text(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", u);
}

// AES-256-GCM with a 12-byte nonce and no associated data; the tag follows the ciphertext.
bool aes_gcm_encrypt(const eth::Secret<32>& key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  // GCM keeps the length of the plaintext, so the ciphertext fills the first plain.size() bytes
  // and the tag the kTagLen bytes behind them.
  out.assign(plain.size() + kTagLen, 0);
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), out.data() + plain.size()) != 1)
    return false;
  return static_cast<std::size_t>(len + fin) == plain.size();
}

// Splits the tag off the end and decrypts the rest into out. True means the tag matched; on false,
// out may already hold unauthenticated plaintext and must not be used. decrypt_payload returns an
// error in that case before looking at it.
bool aes_gcm_decrypt(const eth::Secret<32>& key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> sealed, eth::SecureBytes& out) {
  if (sealed.size() < kTagLen) return false;
  const std::size_t n = sealed.size() - kTagLen;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  out.assign(n, 0);
  int len = 0, fin = 0;
  std::uint8_t tag[kTagLen];
  // Copied because the control call takes a non-const pointer while sealed is read-only.
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag);
  // The order matters: the nonce length is set before the nonce, and the tag before the final
  // call, which is the one that compares it.
  return EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
         EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) == 1;
}

// Deterministic: the same password and salt give the same key, which is how decrypt_payload gets
// back the one used for sealing. The cost settings are not written to the store, so changing them
// would leave existing stores impossible to open.
Result<eth::Secret<32>> derive_key(std::string_view password, std::span<const std::uint8_t> salt) {
  eth::Secret<32> key;
  const int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonLanes, password.data(), password.size(),
                                   salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return std::unexpected(err(fmt::format("key derivation failed: {}", argon2_error_message(rc))));
  return key;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return base::base64::encode(bytes); }

// Turns the decoder's structured error into text. NonCanonical leaves the switch for the last
// return, so every path returns a value.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  using Kind = base::base64::DecodeError::Kind;
  auto r = base::base64::decode(text);
  if (r) return std::move(*r);
  const auto& e = r.error();
  switch (e.kind) {
    case Kind::Length: return std::unexpected(fmt::format("invalid length {} (not a multiple of 4)", e.offset));
    case Kind::Padding: return std::unexpected(fmt::format("invalid padding at offset {}", e.offset));
    case Kind::Symbol:
      return std::unexpected(fmt::format("invalid symbol {} at offset {}", symbol_text(e.symbol), e.offset));
    case Kind::NonCanonical: break;
  }
  return std::unexpected(fmt::format("non-canonical final symbol at offset {}", e.offset));
}

Result<StoreFile> parse_store(std::string_view text) {
  auto j = parse_object(text, {"version", "salt_b64", "nonce_b64", "ciphertext_b64", "address"});
  if (!j) return std::unexpected(j.error());
  StoreFile s;
  auto it = j->find("version");
  if (it == j->end()) return std::unexpected(WalletError::json("missing field `version`"));
  // Negative and fractional numbers are not of the unsigned kind. The range test comes before the
  // narrowing cast, or 4294967296 would turn into version 0.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(WalletError::json("invalid type for `version`: expected an unsigned 32-bit integer"));
  s.version = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  // Pairs each member name with the field it fills; the loop writes through the pointers into s,
  // and all four members are required.
  const std::pair<const char*, std::string*> strings[] = {{"salt_b64", &s.salt_b64},
                                                          {"nonce_b64", &s.nonce_b64},
                                                          {"ciphertext_b64", &s.ciphertext_b64},
                                                          {"address", &s.address}};
  for (auto [name, field] : strings) {
    auto f = j->find(name);
    if (f == j->end()) return std::unexpected(WalletError::json(fmt::format("missing field `{}`", name)));
    if (!f->is_string())
      return std::unexpected(WalletError::json(fmt::format("invalid type for `{}`: expected a string", name)));
    *field = f->get<std::string>();
  }
  return s;
}

std::string serialize_store(const StoreFile& store) {
  shell::Json j = shell::Json::object();
  j["version"] = store.version;
  j["salt_b64"] = store.salt_b64;
  j["nonce_b64"] = store.nonce_b64;
  j["ciphertext_b64"] = store.ciphertext_b64;
  j["address"] = store.address;
  return j.dump(2);
}

Result<SecretPayload> parse_payload(std::string_view text) {
  // Checked up front because PayloadReader copies bytes from 0x80 up without looking at them.
  if (!base::text::is_utf8(text)) return std::unexpected(WalletError::json("payload is not valid UTF-8"));
  return PayloadReader(text).read();
}

// Writes the mnemonic member even without a phrase, as null, so parse_payload reads back the same
// payload. The buffer is a SecretString from the first byte, as the text holds the key.
eth::SecretString serialize_payload(const SecretPayload& payload) {
  eth::SecretString out("{\"private_key\":");
  append_escaped(out, payload.private_key.view());
  out.append(",\"mnemonic\":");
  if (payload.mnemonic) {
    append_escaped(out, payload.mnemonic->view());
  } else {
    out.append("null");
  }
  out.push_back('}');
  return out;
}

// An absent member keeps the default from WalletPrefs, while a value of the wrong type rejects the
// whole text rather than being half applied.
std::optional<WalletPrefs> parse_prefs(std::string_view text) {
  auto j = parse_object(text, {"confirmSignatures", "autoSendRewards"});
  if (!j) return std::nullopt;
  WalletPrefs p;
  if (auto it = j->find("confirmSignatures"); it != j->end()) {
    if (!it->is_boolean()) return std::nullopt;
    p.confirm_signatures = it->get<bool>();
  }
  if (auto it = j->find("autoSendRewards"); it != j->end()) {
    if (!it->is_boolean()) return std::nullopt;
    p.auto_send_rewards = it->get<bool>();
  }
  return p;
}

std::string serialize_prefs(const WalletPrefs& prefs) {
  shell::Json j = shell::Json::object();
  j["confirmSignatures"] = prefs.confirm_signatures;
  j["autoSendRewards"] = prefs.auto_send_rewards;
  return j.dump(2);
}

Result<fs::path> ensure_store_path(const shell::AppHandle& app, WalletState& locked) {
  return ensure_store_path(app.paths(), locked);
}

// The first successful call creates the data folder, loads the preferences into locked and caches
// the path; later calls return the cached path without touching the disk. Preferences changed on
// disk afterwards are therefore not picked up here.
Result<fs::path> ensure_store_path(const shell::PathResolver& paths, WalletState& locked) {
  if (locked.store_path) return *locked.store_path;
  auto dir = paths.app_data_dir();
  if (!dir) return std::unexpected(err(fmt::format("app data dir: {}", dir.error())));
  if (auto ok = make_dirs(*dir); !ok) return std::unexpected(ok.error());
  fs::path store = *dir / kStoreFile;
  // Missing or unreadable preferences fall back to the defaults, so they cannot keep the wallet
  // from opening.
  const WalletPrefs prefs = read_wallet_prefs(*dir).value_or(WalletPrefs{});
  locked.confirm_signatures = prefs.confirm_signatures;
  locked.auto_send_rewards = prefs.auto_send_rewards;
  // Set last: after a failure above it stays empty, and the next call tries again.
  locked.store_path = store;
  return store;
}

// Three outcomes: an error, an empty optional when there is no wallet, or the parsed store.
// Callers must keep the first two apart, or a read error could be taken for permission to create a
// new wallet.
Result<std::optional<StoreFile>> read_store(const fs::path& path) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) {
    // Only a missing file means "no wallet"; anything else must not look like one.
    if (errno == ENOENT) return std::optional<StoreFile>();
    return std::unexpected(errno_error());
  }
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  if (!base::text::is_utf8(*text)) return std::unexpected(WalletError::io("stream did not contain valid UTF-8"));
  auto store = parse_store(*text);
  if (!store) return std::unexpected(store.error());
  return std::optional<StoreFile>(std::move(*store));
}

Result<void> write_store(const fs::path& path, const StoreFile& store) {
  if (auto ok = make_dirs(path.parent_path()); !ok) return ok;
  std::error_code ec;
  // The old store is copied to the ".bak" file before the new one is written, and a failed backup
  // ends the call with the store untouched. An exists check that itself fails is an error too, not
  // a sign that there is nothing to back up.
  if (fs::exists(path, ec)) {
    auto old = read_file(path);
    if (!old) return std::unexpected(old.error());
    fs::path bak = path;
    bak += ".bak";
    if (auto ok = base::file::write_synced(bak, *old, kPrivate); !ok)
      return std::unexpected(WalletError::io(ok.error().code));
  } else if (ec) {
    return std::unexpected(WalletError::io(ec));
  }
  return replace_file(store_temp_stem(path), path, serialize_store(store), kPrivate);
}

// Seals the payload under a fresh salt and nonce, so saving the same wallet twice gives different
// files. The address is derived from the key, not taken from the caller, and is stored in the
// clear.
Result<StoreFile> encrypt_payload(std::string_view password, const SecretPayload& payload) {
  // Trimmed for this check only; the payload is sealed with its text as given.
  auto key = eth::PrivateKey::from_hex(base::text::trim(payload.private_key.view()));
  if (!key) return std::unexpected(err(fmt::format("invalid private key: {}", key.error())));
  StoreFile out;
  out.address = eth::checksum_address(key->address());
  std::array<std::uint8_t, kSaltLen> salt;
  std::array<std::uint8_t, kNonceLen> nonce;
  if (auto ok = eth::random_fill(salt); !ok) return std::unexpected(err(ok.error()));
  // GCM must never use a nonce twice with one key; the fresh salt gives each save a new key as
  // well.
  if (auto ok = eth::random_fill(nonce); !ok) return std::unexpected(err(ok.error()));
  auto dk = derive_key(password, salt);
  if (!dk) return std::unexpected(dk.error());
  const eth::SecretString plain = serialize_payload(payload);
  std::vector<std::uint8_t> sealed;
  if (!aes_gcm_encrypt(*dk, nonce, eth::as_bytes(plain.view()), sealed))
    return std::unexpected(err("encryption failed"));
  out.version = 1;
  out.salt_b64 = base64_encode(salt);
  out.nonce_b64 = base64_encode(nonce);
  out.ciphertext_b64 = base64_encode(sealed);
  return out;
}

Result<SecretPayload> decrypt_payload(std::string_view password, const StoreFile& store) {
  auto salt = base64_decode(store.salt_b64);
  if (!salt) return std::unexpected(err(fmt::format("corrupt store (salt): {}", salt.error())));
  auto nonce = base64_decode(store.nonce_b64);
  if (!nonce) return std::unexpected(err(fmt::format("corrupt store (nonce): {}", nonce.error())));
  auto sealed = base64_decode(store.ciphertext_b64);
  if (!sealed) return std::unexpected(err(fmt::format("corrupt store (ciphertext): {}", sealed.error())));
  // GCM itself would accept other lengths, so the length is enforced here, before the costly key
  // derivation.
  if (nonce->size() != kNonceLen) return std::unexpected(err("corrupt store: bad nonce length"));
  auto dk = derive_key(password, *salt);
  if (!dk) return std::unexpected(dk.error());
  eth::SecureBytes plain;
  // A wrong password and altered data both show up as a tag mismatch, so the message has to name
  // both.
  if (!aes_gcm_decrypt(*dk, *nonce, *sealed, plain))
    return std::unexpected(err("wrong password or corrupt wallet store"));
  return parse_payload(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

Result<void> remove_store_files(const fs::path& path) {
  // A file already gone counts as removed, so the call can be repeated after a partial failure.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error());
  // Temporary files a crashed write left: "wallet.enc.tmp" from earlier
  // versions and "wallet.enc.tmp.<pid>.<random>" from this one. Callers hold
  // the folder lock, so none of them belongs to a write in progress.
  const fs::path stem = store_temp_stem(path);
  const std::string prefix = stem.filename().string() + ".";
  // Names are gathered first and deleted after the scan, so the folder does not change while it is
  // being iterated.
  std::vector<fs::path> leftovers{stem};
  std::error_code ec;
  for (fs::directory_iterator it(stem.parent_path().empty() ? "." : stem.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) leftovers.push_back(it->path());
  }
  // A missing folder holds no leftovers and is no error.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(WalletError::io(ec));
  for (const fs::path& p : leftovers) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error());
  }
  return {};
}

std::optional<WalletPrefs> read_wallet_prefs(const fs::path& folder) {
  auto text = base::file::read_all(folder / kPrefsFile);
  if (!text) return std::nullopt;
  return parse_prefs(*text);
}

Result<void> write_wallet_prefs(const fs::path& folder, const WalletPrefs& prefs) {
  if (auto ok = make_dirs(folder); !ok) return ok;
  const fs::path file = folder / kPrefsFile;
  // Callers hold the folder lock, so temporary files of the preferences can
  // only be left by writes that were killed: nothing else would remove them.
  base::file::remove_temp_leftovers(file);
  fs::path stem = file;
  // Appended to the full name, unlike the store's stem, which swaps the extension.
  stem += ".tmp";
  return replace_file(stem, file, serialize_prefs(prefs), kUsual);
}

Result<base::file::Lock> lock_files(const fs::path& folder) {
  // The lock file lives in the folder, so the folder has to exist first.
  if (auto ok = make_dirs(folder); !ok) return std::unexpected(ok.error());
  auto lock = base::file::lock_exclusive(folder / kLockFile);
  if (!lock) return std::unexpected(WalletError::io(lock.error()));
  return std::move(*lock);
}

// Gives exactly one "0x" in front whatever the input had: "ab", "0xab" and "0x0xab" all become
// "0xab". Digits and length are not checked here; PrivateKey::from_hex does that in
// wallet_from_private_key.
eth::SecretString normalize_private_key_text(std::string_view text) {
  std::string_view t = base::text::trim(text);
  while (t.starts_with("0x")) t.remove_prefix(2);
  eth::SecretString out("0x");
  out.append(t);
  return out;
}

Result<Unlocked> wallet_from_private_key(std::string_view text) {
  const eth::SecretString normalized = normalize_private_key_text(text);
  auto key = eth::PrivateKey::from_hex(normalized.view());
  if (!key) return std::unexpected(err(fmt::format("invalid private key: {}", key.error())));
  auto w = eth::LocalWallet::from_key(std::move(*key));
  // Computed before w is moved into the result.
  std::string address = w.checksum_address();
  return Unlocked{std::move(address), std::move(w)};
}

}  // namespace wallet::keystore
