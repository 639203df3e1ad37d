#pragma once
// The IPFS node's lifecycle as far as start-up and shut-down reach it.
#include "kubo/state.hpp"

namespace kubo {
// Stops the owned IPFS node child; does not mark the state as shutting down.
void shutdown_owned(KuboState& state);
}  // namespace kubo

namespace kubo::api {
// POST /api/v0/shutdown to the node's API on 127.0.0.1:15001 (3 s); outcome ignored.
void request_api_shutdown();
}  // namespace kubo::api
