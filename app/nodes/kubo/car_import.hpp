#pragma once
// Bringing a whole release into the local node as one CAR file fetched from a
// gateway, pinned under a name and verified block by block; and the pin
// operations it uses.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "nodes/kubo/api.hpp"
#include "nodes/sidecar.hpp"
#include "shell/json.hpp"

namespace kubo::api {

struct KuboCarImportResult {
  std::string cid;
  std::uint64_t bytes = 0;
  bool already_pinned = false;
};
void to_json(shell::Json& j, const KuboCarImportResult& r);

// One import's CAR file in the system's temporary folder, removed with it.
class TempCar {
 public:
  TempCar();
  ~TempCar();
  TempCar(const TempCar&) = delete;
  TempCar& operator=(const TempCar&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The gateway URL checked by the download rule, exactly /ipfs/<cid>[/], with
// the query's format and dag-scope replaced by format=car&dag-scope=all.
[[nodiscard]] std::expected<base::url::Url, std::string> gateway_car_url(std::string_view gateway_url,
                                                                         std::string_view cid);

// Readers of the node's line-by-line JSON answers.
[[nodiscard]] bool json_contains_cid(const Json& value, std::string_view cid);
[[nodiscard]] bool import_output_has_root(std::string_view output, std::string_view cid);
[[nodiscard]] bool verify_output_has_ok_root(std::string_view output, std::string_view cid);

[[nodiscard]] sidecar::Result<bool> recursive_pin_present(std::string_view cid, std::string_view base = kApiBase);
[[nodiscard]] sidecar::Result<void> name_recursive_pin(std::string_view cid, std::string_view pin_name,
                                                       std::string_view base = kApiBase);
[[nodiscard]] sidecar::Result<void> verify_recursive_pin(std::string_view cid, std::string_view base = kApiBase);

// The check of kubo_import_gateway_car's arguments made before the node is
// asked anything: a CID and a pin name. The gateway URL is judged only when
// the release must be fetched.
[[nodiscard]] sidecar::Result<void> check_car_import(std::string_view cid, std::string_view pin_name);

// Body of kubo_import_gateway_car.
[[nodiscard]] sidecar::Result<KuboCarImportResult> kubo_import_gateway_car(std::string_view gateway_url,
                                                                           std::string_view cid,
                                                                           std::string_view pin_name,
                                                                           std::string_view base = kApiBase);

}  // namespace kubo::api
