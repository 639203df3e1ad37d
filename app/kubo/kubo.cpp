/*
 * Stops the IPFS node in two independent ways: ending the owned child under the state's lock, or
 * posting a shutdown request without touching the state.
 */
#include "kubo/kubo.hpp"

namespace kubo {

void shutdown_owned(KuboState& state) {
  std::lock_guard lock(state.mutex);
  sidecar::stop_owned(state.inner.spare_fd, state.inner.child);
}

}  // namespace kubo

namespace kubo::api {

void request_api_shutdown() {
  base::http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:15001/api/v0/shutdown";
  req.timeout = std::chrono::seconds(3);
  (void)sidecar::http_client().send(req);
}

}  // namespace kubo::api
