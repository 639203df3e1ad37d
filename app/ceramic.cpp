/*
 * Builds the shared node record with its bootstrap peers filled in, and at shutdown raises the
 * stop flag before locking the record to stop the child.
 */
#include "ceramic.hpp"

namespace ceramic {

std::shared_ptr<CeramicState> CeramicState::create() {
  auto s = std::make_shared<CeramicState>();
  s->inner.bootstrap_peers = sidecar::env_csv_or("CERAMIC_BOOTSTRAP_PEERS", default_bootstrap_peers());
  return s;
}

}  // namespace ceramic

namespace ceramic {

void shutdown_owned(CeramicState& state) {
  state.shutting_down.store(true);
  std::lock_guard lock(state.mutex);
  sidecar::stop_owned(state.inner.spare_fd, state.inner.child);
}

}  // namespace ceramic
