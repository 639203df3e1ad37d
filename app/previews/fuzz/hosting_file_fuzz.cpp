// The hosting state file's reader: any bytes give a state or none, never a
// crash; a state that was read writes out as the JSON library would write it
// and reads back as itself.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "previews/preview_map.hpp"

namespace {

// The file's bytes as the JSON library writes them, which ours must equal.
std::string library_dump(const preview_map::HostingState& s) {
  using J = nlohmann::ordered_json;
  J dirs = J::object();
  for (const auto& [hash, dir] : s.dirs) dirs[hash] = dir;
  J offers = J::array();
  for (const auto& hash : s.offers) offers.push_back(hash);
  J uplink = nullptr;
  if (s.uplink) uplink = {{"kbits", s.uplink->kbits}, {"at", s.uplink->at}, {"address", s.uplink->address}};
  J out = J::object();
  out["hosting"] = s.hosting;
  out["dirs"] = std::move(dirs);
  out["offers"] = std::move(offers);
  out["uplink"] = std::move(uplink);
  out["uplink_override_kbits"] = s.uplink_override_kbits ? J(*s.uplink_override_kbits) : J(nullptr);
  return out.dump(2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = preview_map::parse_state(text);
  if (!state) return 0;
  auto bytes = preview_map::encode_state(*state);
  if (!bytes) std::abort();  // everything read was valid UTF-8
  if (*bytes != library_dump(*state)) std::abort();
  auto again = preview_map::parse_state(*bytes);
  if (!again || !(*again == *state)) std::abort();
  return 0;
}
