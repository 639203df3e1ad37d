// EIP-712 typed data: the EIP's Mail example, a table of documents hashed
// against eth-sig-util (V4), signatures recovered by ethers, and documents that
// must be refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node_reference.hpp"
#include "testing/cpu_limit.hpp"
#include "wallet/eth/bip32.hpp"
#include "wallet/eth/eip712.hpp"
#include "wallet/eth/hex.hpp"
#include "wallet/eth/wallet.hpp"

namespace {

using nlohmann::json;
namespace e712 = eth::eip712;

// Used by the fixed-hash test and also sent to both reference libraries, so a change here breaks
// the expected hashes written out below.
const json kMail = json::parse(R"({
  "types": {
    "EIP712Domain": [{"name":"name","type":"string"},{"name":"version","type":"string"},
                     {"name":"chainId","type":"uint256"},{"name":"verifyingContract","type":"address"}],
    "Person": [{"name":"name","type":"string"},{"name":"wallet","type":"address"}],
    "Mail": [{"name":"from","type":"Person"},{"name":"to","type":"Person"},{"name":"contents","type":"string"}]},
  "primaryType": "Mail",
  "domain": {"name":"Ether Mail","version":"1","chainId":1,"verifyingContract":"0xCcCCccccCCCCcCCCCCCcCcCccCcCCCcCcccccccC"},
  "message": {"from":{"name":"Cow","wallet":"0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826"},
              "to":{"name":"Bob","wallet":"0xbBbBBBBbbBBBbbbBbbBbbbbBBbBbbbbBbBbbBBbB"},"contents":"Hello, Bob!"}})");

// to_hex adds no prefix, while the expected hashes and the reference's answers carry one.
std::string hex0x(const eth::Hash32& h) { return "0x" + eth::to_hex(h); }

// A document with one message type M of the given fields.
json doc(const json& fields, const json& message, json domain = json::object(), json domain_type = nullptr) {
  // nlohmann::json reads a brace list as an object when each element is a two-item list starting
  // with a string. So {{"v", 1}} in the cases below means {"v":1}, while {1, 2, 3} becomes an
  // array.
  json d = {{"types", {{"M", fields}}}, {"primaryType", "M"}, {"domain", domain}, {"message", message}};
  // Without a domain type the document has no EIP712Domain entry at all, which is different from
  // an entry with an empty field list. Documents of both sorts are hashed in this file.
  if (!domain_type.is_null()) d["types"]["EIP712Domain"] = domain_type;
  return d;
}

TEST(Eip712, MailExampleOfTheStandard) {
  auto td = e712::read(kMail);
  ASSERT_TRUE(td.has_value()) << td.error();
  EXPECT_EQ(*e712::encode_type(*td, "Mail"),
            "Mail(Person from,Person to,string contents)Person(string name,address wallet)");
  // The two struct hashes are checked before the signing hash made from them, so a failure shows
  // whether the domain, the message or the final join went wrong.
  EXPECT_EQ(hex0x(*e712::domain_separator(*td)), "0xf2cee375fa42b42143804025fc449deafd50cc031ca257e0b194a650a912090f");
  EXPECT_EQ(hex0x(*e712::hash_struct(*td, "Mail", td->message)),
            "0xc52c0ee5d84264471806290a3f2c4cecfc5490626bf912d01f240d7a274b371e");
  EXPECT_EQ(hex0x(*e712::signing_hash(*td)), "0xbe609aee343fb3c4b28e1df9e632fca64fcfaede20f02e86244efddf30957bd2");
  // The same document as JSON text, and as text of that text.
  EXPECT_EQ(*e712::signing_hash(*e712::read(kMail.dump())), *e712::signing_hash(*td));
  // json(text) is a JSON string and dump quotes and escapes it, so read receives a string whose
  // parse gives another string. It has to unwrap two layers before it reaches the object.
  EXPECT_EQ(*e712::signing_hash(*e712::read(json(kMail.dump()).dump())), *e712::signing_hash(*td));
}

TEST(Eip712, DependenciesAreSortedByName) {
  const json d = json::parse(R"({"types":{"Z":[{"name":"b","type":"B"},{"name":"a","type":"A[]"}],
    "B":[{"name":"x","type":"uint8"}],"A":[{"name":"b","type":"B"}]},"primaryType":"Z","domain":{},"message":{}})");
  auto td = e712::read(d);
  ASSERT_TRUE(td.has_value());
  // Z stays first although it sorts last, because the primary type is never sorted. A comes before
  // B although B is the first field met, A[] brings in A without its brackets, and B is listed
  // once although both Z and A refer to it.
  EXPECT_EQ(*e712::encode_type(*td, "Z"), "Z(B b,A[] a)A(B b)B(uint8 x)");
}

// Documents that both eth-sig-util and we must hash alike.
std::vector<json> reference_documents() {
  // The domain type leaves out version and adds salt, so the domain is not tied to the field set
  // that the Mail example uses.
  const json domain_type = json::parse(R"([{"name":"name","type":"string"},{"name":"chainId","type":"uint256"},
    {"name":"verifyingContract","type":"address"},{"name":"salt","type":"bytes32"}])");
  const json domain = {{"name", "Quillmarsh"},
                       {"chainId", 421614},
                       {"verifyingContract", "0x00000000000000000000000000000000000000aa"},
                       {"salt", "0x" + std::string(64, 'f')}};
  // These documents serve two tests. One added here is compared with eth-sig-util, and if it
  // declares EIP712Domain without having it as primary type it is also signed and sent to ethers,
  // so its domain must then have exactly the declared members.
  std::vector<json> docs;
  docs.push_back(kMail);
  // Integers as numbers, decimal texts and hex texts; signed values in two's complement; the extremes.
  docs.push_back(
      doc(json::parse(R"([{"name":"a","type":"uint256"},{"name":"b","type":"uint8"},{"name":"c","type":"int8"},
      {"name":"d","type":"int256"},{"name":"e","type":"uint64"},{"name":"f","type":"int128"}])"),
          {{"a", "0x" + std::string(64, 'f')},
           {"b", 255},
           {"c", -128},
           {"d", "-1"},
           {"e", "18446744073709551615"},
           {"f", "-170141183460469231731687303715884105728"}},
          domain, domain_type));
  // The first value does not fit in 64 bits, so it is given as text; as a bare JSON number it
  // would be parsed to a double and lose digits. 0x7fff is 32767, the largest int16.
  docs.push_back(doc(json::parse(R"([{"name":"a","type":"uint256"},{"name":"c","type":"int16"}])"),
                     {{"a", "12345678901234567890123456789"}, {"c", "0x7fff"}}));
  // Chain id as decimal text and as hex text.
  for (const json& chain : {json("421614"), json("0x66eee")}) {
    // dm is a fresh copy on each pass, so domain keeps its numeric chain id for the last document.
    // 0x66eee is 421614, so both texts name the same chain as that number.
    json dm = domain;
    dm["chainId"] = chain;
    docs.push_back(doc(json::parse(R"([{"name":"ok","type":"bool"}])"), {{"ok", true}}, dm, domain_type));
  }
  // bytes, bytesN, string with non-ASCII text, bool false, address in lower case.
  docs.push_back(
      doc(json::parse(R"([{"name":"b","type":"bytes"},{"name":"e","type":"bytes"},{"name":"b4","type":"bytes4"},
      {"name":"b32","type":"bytes32"},{"name":"s","type":"string"},{"name":"no","type":"bool"},{"name":"who","type":"address"}])"),
          {{"b", "0xdeadbeef00"},
           {"e", "0x"},
           {"b4", "0x01020304"},
           {"b32", "0x" + std::string(64, '1')},
           {"s", "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93"},
           {"no", false},
           {"who", "0xcd2a3d9f938e13cd947ec05abc7fe734df8dd826"}}));
  // Arrays of every kind: dynamic, fixed, nested, of strings, of bytes, of structs, empty.
  docs.push_back(json::parse(R"({"types":{
      "P":[{"name":"n","type":"string"},{"name":"tags","type":"bytes32[]"}],
      "M":[{"name":"u","type":"uint16[]"},{"name":"f","type":"int8[3]"},{"name":"grid","type":"uint8[2][]"},
           {"name":"s","type":"string[]"},{"name":"bs","type":"bytes[]"},{"name":"ps","type":"P[]"},
           {"name":"none","type":"address[]"},{"name":"pp","type":"P[2][1]"}]},
    "primaryType":"M","domain":{},"message":{
      "u":[1,"2","0x3"],"f":[-1,0,1],"grid":[[1,2],[3,4],[5,6]],"s":["a","","c"],"bs":["0x00","0x"],
      "ps":[{"n":"x","tags":[]},{"n":"y","tags":["0x1111111111111111111111111111111111111111111111111111111111111111"]}],
      "none":[],"pp":[[{"n":"p","tags":[]},{"n":"q","tags":[]}]]}})"));
  // A struct member that is null or missing is 32 zero bytes in version 4.
  docs.push_back(json::parse(R"({"types":{"In":[{"name":"x","type":"uint8"}],
      "M":[{"name":"a","type":"In"},{"name":"b","type":"In"},{"name":"c","type":"In"}]},
      "primaryType":"M","domain":{},"message":{"a":null,"c":{"x":7}}})"));
  // The domain itself as the primary type.
  docs.push_back(json{{"types", {{"EIP712Domain", domain_type}}},
                      {"primaryType", "EIP712Domain"},
                      {"domain", domain},
                      {"message", json::object()}});
  return docs;
}

TEST(Eip712, HashesAsEthSigUtil) {
  // A missing reference fails the test instead of skipping it, so a run that compared nothing
  // cannot look like a pass.
  if (!eth_test::node_reference_installed()) GTEST_FAIL() << "run tools/setup.sh (npm ci in tools/node-tests)";
  const auto docs = reference_documents();
  std::vector<json> requests;
  // All documents go out in one batch. The loop below pairs answers with documents by index, so it
  // relies on one answer for each request, in the same order.
  for (const auto& d : docs) requests.push_back({{"op", "eip712Hash"}, {"typedData", d}});
  const auto answers = eth_test::node_reference(requests);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // Adds the document's text to any failure reported in this pass, since the index alone would
    // not tell which one it was.
    SCOPED_TRACE(docs[i].dump());
    ASSERT_TRUE(answers[i].contains("hash")) << answers[i].dump();
    auto td = e712::read(docs[i]);
    ASSERT_TRUE(td.has_value()) << td.error();
    auto h = e712::signing_hash(*td);
    ASSERT_TRUE(h.has_value()) << h.error();
    // EXPECT lets the loop go on after a wrong hash, so one run lists each document that differs;
    // the ASSERT lines above end the test, because without a value there is nothing to compare.
    EXPECT_EQ(hex0x(*h), answers[i]["hash"]);
  }
}

TEST(Eip712, SignaturesRecoverWithEthers) {
  if (!eth_test::node_reference_installed()) GTEST_FAIL() << "run tools/setup.sh (npm ci in tools/node-tests)";
  // A fixed phrase and path give the same key on every run, so the address to be recovered is
  // fixed too.
  auto w = eth::LocalWallet::from_mnemonic("test test test test test test test test test test test junk", "",
                                           eth::bip32::kEthereumPath);
  ASSERT_TRUE(w.has_value());
  // ethers derives the domain's type from the domain's members, so only
  // documents whose EIP712Domain lists exactly those members go to it.
  std::vector<json> docs = {kMail};
  // The array document, for instance, declares no EIP712Domain and is dropped here; the two
  // documents with the chain id as text are kept.
  for (const auto& d : reference_documents())
    if (d["types"].contains("EIP712Domain") && d["primaryType"] != "EIP712Domain") docs.push_back(d);
  std::vector<json> requests;
  for (const auto& d : docs) {
    auto h = e712::signing_hash(*e712::read(d));
    ASSERT_TRUE(h.has_value());
    auto sig = w->sign_hash(*h);
    ASSERT_TRUE(sig.has_value());
    // to_rsv is called with its default offset, so the 65 bytes end in a v of 27 or 28.
    requests.push_back({{"op", "verifyTypedData"}, {"typedData", d}, {"signature", "0x" + eth::to_hex(sig->to_rsv())}});
  }
  const auto answers = eth_test::node_reference(requests);
  // If an answer has no address, its whole text takes the address's place. The comparison then
  // fails and prints what the reference replied, instead of a bare mismatch.
  for (const auto& a : answers) EXPECT_EQ(a.value("address", a.dump()), w->checksum_address());
}

TEST(Eip712, RefusesWhatItCannotEncode) {
  struct Case {
    json d;
    std::string error;  // a part of the description
  };
  // Shared by the cases where only the value is at fault: uint8 is a valid type, so the refusal
  // has to come from reading the value.
  const json u8 = json::parse(R"([{"name":"v","type":"uint8"}])");
  // The values at the limits lie just outside them: 256 for uint8, -129 and 128 for int8, 2^256 as
  // hex text, and 2^53 + 1 as a JSON number. The recursive A[] case holds an empty array, so the
  // type must be refused even though the data never recurses.
  const std::vector<Case> cases = {
      {json::parse(
           R"({"types":{"A":[{"name":"b","type":"B"}],"B":[{"name":"a","type":"A"}]},"primaryType":"A","domain":{},"message":{}})"),
       "circular type reference"},
      {json::parse(
           R"({"types":{"A":[{"name":"kids","type":"A[]"}]},"primaryType":"A","domain":{},"message":{"kids":[]}})"),
       "circular type reference"},
      {doc(json::parse(R"([{"name":"v","type":"Nope"}])"), {{"v", 1}}), "unknown type: Nope"},
      {doc(json::parse(R"([{"name":"v","type":"uint7"}])"), {{"v", 1}}), "unknown type: uint7"},
      {doc(json::parse(R"([{"name":"v","type":"bytes33"}])"), {{"v", "0x00"}}), "unknown type: bytes33"},
      {json::parse(R"({"types":{},"primaryType":"Nope","domain":{},"message":{}})"), "unknown type: Nope"},
      {doc(json::parse(R"([{"name":"v","type":"uint8[2]"}])"), {{"v", {1, 2, 3}}}), "array length mismatch"},
      {doc(json::parse(R"([{"name":"v","type":"uint8[]"}])"), {{"v", 1}}), "expected an array"},
      {doc(u8, {{"v", 256}}), "out of range"},
      {doc(u8, {{"v", "0x100"}}), "out of range"},
      {doc(u8, {{"v", -1}}), "negative value"},
      {doc(u8, {{"v", "-1"}}), "negative value"},
      {doc(json::parse(R"([{"name":"v","type":"int8"}])"), {{"v", -129}}), "out of range"},
      {doc(json::parse(R"([{"name":"v","type":"int8"}])"), {{"v", 128}}), "out of range"},
      {doc(json::parse(R"([{"name":"v","type":"uint256"}])"), {{"v", "0x1" + std::string(64, '0')}}),
       "invalid integer"},
      {doc(json::parse(R"([{"name":"v","type":"uint256"}])"), {{"v", "1" + std::string(78, '0')}}), "invalid integer"},
      {doc(u8, {{"v", 1.5}}), "not an integer"},
      {doc(u8, {{"v", "12abc"}}), "invalid integer"},
      {doc(u8, {{"v", "0x"}}), "invalid integer"},
      {doc(u8, {{"v", true}}), "expected an integer"},
      {doc(json::parse(R"([{"name":"v","type":"uint256"}])"), {{"v", 9007199254740993ull}}), "safe integer"},
      {doc(u8, json::object()), "missing value for field v"},
      {doc(u8, {{"v", nullptr}}), "expected an integer"},
      {doc(json::parse(R"([{"name":"v","type":"address"}])"), {{"v", "0x1234"}}), "invalid address"},
      {doc(json::parse(R"([{"name":"v","type":"address"}])"), {{"v", std::string(40, 'a')}}), "invalid address"},
      {doc(json::parse(R"([{"name":"v","type":"bytes4"}])"), {{"v", "0x010203"}}), "expected 4 bytes"},
      {doc(json::parse(R"([{"name":"v","type":"bytes"}])"), {{"v", "hello"}}), "0x-hex"},
      {doc(json::parse(R"([{"name":"v","type":"bytes"}])"), {{"v", "0x123"}}), "invalid hex"},
      {doc(json::parse(R"([{"name":"v","type":"string"}])"), {{"v", 5}}), "expected a string"},
      {doc(json::parse(R"([{"name":"v","type":"bool"}])"), {{"v", 1}}), "expected a boolean"},
      {json::parse(R"({"types":{"M":[]},"primaryType":"M","domain":{},"message":[]})"), "`message` must be an object"},
      {json::parse(R"({"types":{"M":[{"name":"a"}]},"primaryType":"M","domain":{},"message":{}})"),
       "without a string name"},
      {json::parse(
           R"({"types":{"M":[{"name":"a","type":"bool"},{"name":"a","type":"bool"}]},"primaryType":"M","domain":{},"message":{}})"),
       "two fields named a"},
      {json::parse(R"({"types":{},"primaryType":"M","message":{}})"), "missing field `domain`"},
      {doc(json::array({{{"name", "v"},
                         {"type", "uint8" +
                                      [] {
                                        // Gives uint8 thirty-three pairs of brackets. The value is
                                        // an empty array, which suits a dynamic array of any
                                        // depth, so only the type can be the reason for refusal.
                                        std::string s;
                                        for (int i = 0; i < 33; ++i) s += "[]";
                                        return s;
                                      }()}}}),
           {{"v", json::array()}}),
       "too many array dimensions"},
      {[] {
         // T0 refers to T1, T1 to T2 and so on up to T100. No type repeats, so the circularity
         // check cannot be what stops this document; only a limit on depth can.
         json types = json::object();
         for (int i = 0; i < 100; ++i)
           types["T" + std::to_string(i)] = json::array({{{"name", "n"}, {"type", "T" + std::to_string(i + 1)}}});
         // The last type is defined without fields so that the chain ends in a known type.
         // Otherwise the refusal could be for an unknown T100 instead of the depth.
         types["T100"] = json::array();
         return json{{"types", types}, {"primaryType", "T0"}, {"domain", json::object()}, {"message", json::object()}};
       }(),
       "types nested too deeply"},
      {json("{not json"), "not valid JSON"},
      {json(42), "must be an object"},
  };
  // Comparing the description ties each case to one check; a test for failure alone would also
  // pass when a document is refused for some other reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.dump());
    auto td = e712::read(c.d);
    std::string error;
    // A refusal may come from either stage: read can turn down the document itself, and what it
    // lets through must fail in signing_hash. The table does not say which, so a check can move
    // between the two without changing the cases.
    if (!td) {
      error = td.error();
    } else {
      auto h = e712::signing_hash(*td);
      ASSERT_FALSE(h.has_value()) << "hashed";
      error = h.error();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// Typed data text from the page whose message holds four hundred thousand
// structs in an array is read in time linear in its size, and hashed.
TEST(Eip712, ManyStructsAreReadInLinearTime) {
  constexpr std::size_t kItems = 400'000;
  // The text is built by hand, outside the measured part, so the time spent making it does not
  // count against the limit.
  std::string text = R"({"primaryType":"M","domain":{},"types":{"EIP712Domain":[],)"
                     R"("M":[{"name":"items","type":"T[]"}],"T":[{"name":"v","type":"uint8"}]},"message":{"items":[)";
  // The first item goes in without a comma; each later one brings its own in front, which keeps
  // the array valid JSON.
  for (std::size_t i = 0; i < kItems; ++i) text += i ? R"(,{"v":1})" : R"({"v":1})";
  // Closes the items array, the message and the document, in that order.
  text += "]}}";
  EXPECT_TRUE(qm_test::within_cpu(20, [&] {
    // json(text) wraps the text as a JSON string, so read has to parse all of it and that work
    // falls under the limit as well.
    const auto td = e712::read(json(text));
    // td is tested first because the later terms dereference it. The size check makes sure that no
    // item was lost in reading, and hashing then has to visit all 400,000 structs within the same
    // limit.
    return td && td->message["items"].size() == kItems && e712::signing_hash(*td).has_value();
  }));
}

}  // namespace
