// The version list's rules as pure functions: versions, URLs, sizes,
// checksums, the signed text, the built-in key and signatures made by openssl.
#include <gtest/gtest.h>

#include "desktop/config.hpp"
#include "update/manifest.hpp"
#include "update_test_support.hpp"

namespace {

using namespace desktop_update;
using namespace desktop_update::manifest;
using shell::Json;

// Shared by several functions here: an absent version, one that is not text and one that breaks
// the form rules all end in this message, so a caller cannot tell them apart by it.
constexpr const char* kMissingVersion = "Published version list is missing a version.";
const std::string kSha(64, 'a');

// Folds success and refusal into one string, so that a table can hold "ok" beside error texts. The
// value is not read, which lets results of different value types through.
std::string message_of(const auto& r) { return r ? std::string("ok") : r.error().message; }

TEST(CanonicalVersion, Table) {
  // One leading v or V is dropped, so "vv1.2.3" still starts with a letter and is refused. White
  // space goes from both ends, the non-ASCII U+00A0 and U+2003 included, but "1.2. 3" keeps its
  // inner blank and fails. A lone 0 is a valid part, while 01 and 03 are not: each version has one
  // spelling, which the signed text depends on.
  struct Case {
    std::string in, out;  // out "" = refused
  } cases[] = {
      {"1.2.3", "1.2.3"},
      {"v1.2.3", "1.2.3"},
      {"V1.2.3", "1.2.3"},
      {" 1.2.3\t", "1.2.3"},
      {"\u00a0v1.2.3\u2003", "1.2.3"},
      {"0.0.0", "0.0.0"},
      {"10.0.1", "10.0.1"},
      {"vv1.2.3", ""},
      {"1.2", ""},
      {"1.2.3.4", ""},
      {"1.2.3.", ""},
      {"1..3", ""},
      {"01.2.3", ""},
      {"1.2.03", ""},
      {"1.2.3-beta", ""},
      {"+1.2.3", ""},
      {"", ""},
      {"v", ""},
      {"1.2. 3", ""},
      {"\xd9\xa1.2.3", ""},  // an Arabic-Indic digit is not an ASCII digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = canonical_version(c.in);
    if (c.out.empty()) {
      EXPECT_EQ(message_of(r), kMissingVersion);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(SemverParts, TwentyDigitPartIsCanonicalButNotANumber) {
  // The last part is 2^64, one more than a 64-bit unsigned integer holds. The form check looks at
  // digits alone and accepts it; semver_parts has to convert it and must refuse rather than wrap
  // round to 0. One less, 2^64 - 1, is the largest patch that converts.
  const std::string big = "1.2.18446744073709551616";
  EXPECT_TRUE(canonical_version(big));
  EXPECT_EQ(message_of(semver_parts(big)), kMissingVersion);
  auto max = semver_parts("1.2.18446744073709551615");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->patch, 18446744073709551615ULL);
}

TEST(RequireNewer, ComparesNumbersAgainstTheBuild) {
  // The rows sit around a build version of 4.7.15 and have to move when that changes. Equal counts
  // as current, so 4.7.16 is the first patch accepted. 4.10.0 shows that parts compare as numbers,
  // since as text "10" sorts before "7"; 4.6.99 shows that a lower minor loses whatever its patch
  // is.
  struct Case {
    const char* published;
    const char* expect;
  } cases[] = {
      {"4.7.15", "This build is already current."},
      {"4.6.99", "This build is already current."},
      {"v4.7.15", "This build is already current."},
      {"4.7.16", "ok"},
      {"4.10.0", "ok"},
      {"5.0.0", "ok"},
      {"4.7", kMissingVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published);
    EXPECT_EQ(message_of(require_newer(c.published)), c.expect);
  }
}

TEST(UpdatePayload, ExactSignedText) {
  auto p = update_payload("ctx-abc", "1.2.3", kSha, 42);
  ASSERT_TRUE(p);
  // Five lines, the last one ended by a newline too: context, a fixed 1, version, checksum, size
  // in decimal. A signature covers exactly these bytes, so a change of order, spelling or line end
  // would make signatures already issued for the old text fail.
  EXPECT_EQ(*p, "ctx-abc\n1\n1.2.3\n" + kSha + "\n42\n");
  // The version is canonical and the checksum lower-cased and trimmed.
  auto q = update_payload("ctx-abc", " v1.2.3 ", "  " + std::string(64, 'A') + " ", 2147483648ULL);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, "ctx-abc\n1\n1.2.3\n" + kSha + "\n2147483648\n");
}

// A list with one field replaced (or removed, for a null).
Json list_with(const char* field, Json value) {
  // The base entry passes every check of parse_signed_asset, so a case that replaces one field
  // fails for that field alone. The signature here is only carried along; parsing does not verify
  // it.
  Json entry = {
      {"url", "/downloads/app.AppImage"}, {"sha256", std::string(64, 'b')}, {"size", 42}, {"updateSig", "c2ln"}};
  Json list = {{"version", "4.8.0"}, {"linux", entry}};
  std::string f(field);
  // "version" and "linux" sit at the top level and any other name goes into the linux entry:
  // "size" changes list["linux"]["size"]. Since null means removal, a case cannot put a JSON null
  // into a field this way.
  Json& target = f == "version" || f == "linux" ? list : list["linux"];
  if (value.is_null())
    target.erase(f);
  else
    target[f] = value;
  return list;
}

TEST(ParseSignedAsset, FieldsInTheirOrderOfChecks) {
  const std::string host = "dl.example";
  const std::string not_on = "Published download URL is not on dl.example/downloads/.";
  // URL rows: "//evil.example/..." looks like a path but names another host, and "/downloads/../x"
  // resolves to "/x", so the folder is checked after resolving. Host case, port, query and
  // fragment do not matter. Size rows: a wrong type, 1e3 included because it parses as a
  // floating-point number, counts as missing, while a whole number outside 1 to 2147483648 is not
  // usable. A list without a signature still parses; the update sequence refuses it later.
  struct Case {
    const char* name;
    Json list;
    std::string expect;
  } cases[] = {
      {"valid", list_with("size", 42), "ok"},
      {"no version", list_with("version", nullptr), kMissingVersion},
      {"version number", list_with("version", 4), kMissingVersion},
      {"no entry", list_with("linux", nullptr), "Published version list is missing the AppImage."},
      {"not an object", Json::array({1}), kMissingVersion},
      {"no url", list_with("url", nullptr), "Published download URL is missing."},
      {"blank url", list_with("url", "  "), "Published download URL is missing."},
      {"url not a string", list_with("url", 5), "Published download URL is missing."},
      {"relative path", list_with("url", "downloads/app"), "Published download URL is invalid."},
      {"two slashes", list_with("url", "//evil.example/downloads/x"), not_on},
      {"http", list_with("url", "http://dl.example/downloads/x"), not_on},
      {"other host", list_with("url", "https://evil.example/downloads/x"), not_on},
      {"sub host", list_with("url", "https://a.dl.example/downloads/x"), not_on},
      {"/download/", list_with("url", "https://dl.example/download/x"), not_on},
      {"/downloadsx", list_with("url", "https://dl.example/downloadsx"), not_on},
      {"dot segments out", list_with("url", "https://dl.example/downloads/../x"), not_on},
      {"user name", list_with("url", "https://u@dl.example/downloads/x"), not_on},
      {"password", list_with("url", "https://:p@dl.example/downloads/x"), not_on},
      {"port query fragment", list_with("url", "https://DL.Example:8443/downloads/x?a=1#f"), "ok"},
      {"size string", list_with("size", "42"), "Published file size is missing."},
      {"size negative", list_with("size", -1), "Published file size is missing."},
      {"size fraction", list_with("size", Json::parse("1.5")), "Published file size is missing."},
      {"size exponent", list_with("size", Json::parse("1e3")), "Published file size is missing."},
      {"size absent", list_with("size", nullptr), "Published file size is missing."},
      {"size zero", list_with("size", 0), "Published file size is not usable."},
      {"size 2 GiB", list_with("size", 2147483648ULL), "ok"},
      {"size above", list_with("size", 2147483649ULL), "Published file size is not usable."},
      {"checksum 63", list_with("sha256", std::string(63, 'a')), "Published file checksum is invalid."},
      {"checksum 65", list_with("sha256", std::string(65, 'a')), "Published file checksum is invalid."},
      {"checksum g", list_with("sha256", std::string(63, 'a') + "g"), "Published file checksum is invalid."},
      {"no signature", list_with("updateSig", nullptr), "ok"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(parse_signed_asset(c.list, "linux", "ctx", host, kMissingAppImage)), c.expect);
  }
  // A missing size wins over a bad checksum, which wins over a size out of range.
  Json both = list_with("sha256", "zz");
  // Three faults are ranked with one list. Without a size the bad checksum "zz" stays unreported;
  // with size 0 present the checksum is named, although 0 alone would be refused. So the type of
  // the size is checked first, then the checksum, then the range of the size.
  both["linux"].erase("size");
  EXPECT_EQ(message_of(parse_signed_asset(both, "linux", "ctx", host, kMissingAppImage)),
            "Published file size is missing.");
  both["linux"]["size"] = 0;
  EXPECT_EQ(message_of(parse_signed_asset(both, "linux", "ctx", host, kMissingAppImage)),
            "Published file checksum is invalid.");
}

TEST(ParseSignedAsset, NormalisesWhatItKeeps) {
  // White space surrounds each text field and the checksum is upper-case. The kept values must be
  // in plain form because the signed text is later built from them, and the path is completed to
  // an https URL on the given host.
  Json list = list_with("sha256", "  " + std::string(64, 'C') + " ");
  list["version"] = " v4.8.0";
  list["linux"]["url"] = " /downloads/app.AppImage ";
  list["linux"]["updateSig"] = " c2ln\n";
  auto a = parse_signed_asset(list, "linux", "ctx", "dl.example", kMissingAppImage);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->version, "4.8.0");
  EXPECT_EQ(a->url.href(), "https://dl.example/downloads/app.AppImage");
  EXPECT_EQ(a->sha256, std::string(64, 'c'));
  EXPECT_EQ(a->update_sig, "c2ln");
  EXPECT_EQ(a->size, 42u);
}

TEST(ManifestBody, SizeLimitAndJson) {
  // The wrapping takes 8 bytes, six before the x run and two after it, so the body is exactly
  // kManifestLimit long. The blank added below would still be valid JSON, so only the size can
  // cause that refusal.
  const std::string padded = "{\"v\":\"" + std::string(kManifestLimit - 8, 'x') + "\"}";
  ASSERT_EQ(padded.size(), kManifestLimit);
  EXPECT_TRUE(parse_manifest_body(padded));
  EXPECT_EQ(message_of(parse_manifest_body(padded + " ")), "Published version list is too large.");
  const std::string invalid = "Published version list is invalid.";
  // The whole body must be one JSON value: text after it, as in "{} x" or two objects in a row, is
  // refused, and so is a byte that is not valid UTF-8.
  for (const char* body : {"", "{", "{} x", "nul", "{\"a\":1}{}", "\xff"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(message_of(parse_manifest_body(body)), invalid);
  }
  // Nesting within the size limit but past the depth bound of outside JSON.
  const auto nested = [](int levels) {
    return "{\"notes\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The outer object is a level as well: 255 arrays make 256 levels and pass, 256 arrays make 257
  // and fail.
  EXPECT_TRUE(parse_manifest_body(nested(255)));
  EXPECT_EQ(message_of(parse_manifest_body(nested(256))), invalid);
  EXPECT_EQ(message_of(parse_manifest_body(nested(30000))), invalid);
  // Parsing does not ask for an object. An array gets through here and is refused later by
  // parse_signed_asset, where it has no version.
  for (const char* body : {" {\"a\":1}\n", "[1]", "\"text\"", "null"}) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(parse_manifest_body(body));
  }
}

TEST(BakedPublicKey, FirstKeyLineDecides) {
  const std::string k(64, 'A');
  // Blank lines and lines starting with # are skipped, then the first line left is trimmed,
  // lower-cased and judged. In the fifth case that line has 63 characters, so the good key below
  // it is not tried. An empty expect stands for the refusal message.
  struct Case {
    std::string text, expect;
  } cases[] = {
      {"# comment\r\n\n  " + k + "  \r\n", std::string(64, 'a')},
      {k, std::string(64, 'a')},
      {"# only comments\n#" + k + "\n", ""},
      {"", ""},
      {std::string(63, 'a') + "\n" + k, ""},  // the first remaining line decides
      {std::string(64, 'g'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = baked_public_key(c.text);
    EXPECT_EQ(r ? *r : r.error().message, c.expect.empty() ? "This build has no update key." : c.expect);
  }
}

TEST(Base64Strict, CanonicalPaddedOnly) {
  // Only one spelling per byte string is accepted. "YR==" differs from "YQ==" just in the low bits
  // that decoding to one byte drops, so a lenient decoder would give "a" for both; "YWJ=" is the
  // same case with two bytes. Empty input is a success with an empty string, which is not the same
  // as nullopt.
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"", std::string()},        {"YQ==", "a"},          {"YWI=", "ab"},         {"YWJj", "abc"},
      {"YQ", std::nullopt},       {"YR==", std::nullopt}, {"YWJ=", std::nullopt}, {"Y Q==", std::nullopt},
      {"YQ=a", std::nullopt},     {"=QQQ", std::nullopt}, {"YW-j", std::nullopt}, {"YWJj\n", std::nullopt},
      {"YQ==YQ==", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_base64_strict(c.in), c.out);
  }
}

// The members build on each other in order of declaration: the key needs the folder and the
// signature needs the key, so they cannot be reordered.
class SignatureTest : public ::testing::Test {
 protected:
  qm_test::TempDir dir{"update-sig"};
  update_test::ReleaseKey key{dir.path()};
  std::string sig = key.sign(update_test::signed_text("4.8.0", kSha, 42));
};

TEST_F(SignatureTest, VerifiesTheExactSignedText) {
  const std::string bad = "Update signature is invalid.";
  const std::string no_key = "This build has no update key.";
  std::string unpadded = sig;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  const std::string k = key.public_hex();
  std::string upper = k;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The first two rows spell the same facts differently and must both verify, since the payload is
  // normalised before checking. The next three change one signed value each. Faults in the
  // signature and in the key have separate messages. In "48 bytes" the text is valid base64, but
  // 64 characters decode to 48 bytes, the wrong length. A bad version reports its own message,
  // because no payload can be built from it.
  struct Case {
    const char* name;
    std::string key, version;
    std::uint64_t size;
    std::string sha, sig, expect;
  } cases[] = {
      {"valid", k, "4.8.0", 42, kSha, sig, "ok"},
      {"valid, key upper-case, spaces", " " + upper + " ", "v4.8.0", 42, std::string(64, 'A'), " " + sig + "\n", "ok"},
      {"size changed", k, "4.8.0", 43, kSha, sig, bad},
      {"checksum changed", k, "4.8.0", 42, std::string(64, 'b'), sig, bad},
      {"version changed", k, "4.8.1", 42, kSha, sig, bad},
      {"without padding", k, "4.8.0", 42, kSha, unpadded, bad},
      {"empty", k, "4.8.0", 42, kSha, "  ", bad},
      {"129 bytes", k, "4.8.0", 42, kSha, std::string(129, 'A'), bad},
      {"48 bytes", k, "4.8.0", 42, kSha, std::string(64, 'A'), bad},
      {"key odd length", k.substr(1), "4.8.0", 42, kSha, sig, no_key},
      {"key not hex", std::string(64, 'x'), "4.8.0", 42, kSha, sig, no_key},
      // y = 2 has no x on the curve.
      {"key not a point", "02" + std::string(62, '0'), "4.8.0", 42, kSha, sig, no_key},
      {"payload first", k, "4.8", 42, kSha, sig, kMissingVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call takes the checksum before the size, the other way round from the fields of Case.
    EXPECT_EQ(message_of(verify_update_signature(c.key, "quillmarsh-appimage-update", c.version, c.sha, c.size, c.sig)),
              c.expect);
  }
  // Another context line is another signed text.
  EXPECT_EQ(message_of(verify_update_signature(k, "quillmarsh-appimage-updatf", "4.8.0", kSha, 42, sig)), bad);
}

TEST(BuildSettings, DefaultBuildKeyIsUsable) {
  const auto& s = build_settings();
  auto key = baked_public_key(s.update_key_text);
  ASSERT_TRUE(key) << key.error().message;
  // 26 is the length of "quillmarsh-appimage-update", the context the signature cases above use. A
  // stray newline or blank in the built-in setting would change the count, and with it every
  // signed text.
  EXPECT_EQ(s.signing_context.size(), 26u);
  EXPECT_STREQ(kBuildVersion, config::kVersion);  // the version the diagnostics report shows
  // A signature of the right form fails as a signature, not as a missing key.
  EXPECT_EQ(
      message_of(verify_update_signature(*key, s.signing_context, "4.8.0", kSha, 42, std::string(86, 'A') + "==")),
      "Update signature is invalid.");
}

}  // namespace
