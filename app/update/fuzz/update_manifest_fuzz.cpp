// What the update reads from the release site: the version list (body, entry,
// signed text and signature check, against a fixed key and host) and the
// Location of a redirect.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop_update::manifest;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto next = desktop_update::resolve_location("https://quillmarsh.net:8443/downloads/a/b?q#f", body)) {
    if (auto parsed = base::url::parse(*next)) (void)url_is_trusted_download(*parsed, "quillmarsh.net");
  }
  auto list = parse_manifest_body(body);
  if (!list) return 0;
  (void)shell::dump_json(*list);  // the list is answered to the page as it came
  auto asset =
      parse_signed_asset(*list, kPlatformKey, "quillmarsh-appimage-update", "quillmarsh.net", kMissingAppImage);
  if (!asset) return 0;
  (void)desktop_update::require_newer(asset->version);
  (void)verify_update_signature("4e87e80bc739f63bb444ad14ae23f5607cd0a04cf0f54b513efd7fe886ddbc64",
                                "quillmarsh-appimage-update", asset->version, asset->sha256, asset->size,
                                asset->update_sig);
  // The key check on arbitrary 32 bytes.
  if (asset->update_sig.size() == 64)
    (void)verify_update_signature(asset->update_sig, "quillmarsh-appimage-update", asset->version, asset->sha256,
                                  asset->size, "AAAA");
  return 0;
}
