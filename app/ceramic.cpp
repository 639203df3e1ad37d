#include "ceramic.hpp"

namespace ceramic {

std::shared_ptr<CeramicState> CeramicState::create() {
  auto s = std::make_shared<CeramicState>();
  s->inner.bootstrap_peers = sidecar::env_csv_or("CERAMIC_BOOTSTRAP_PEERS", default_bootstrap_peers());
  return s;
}

}  // namespace ceramic
