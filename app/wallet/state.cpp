/*
 * Creates a locked wallet state with default settings, under shared ownership.
 */
#include "wallet/state.hpp"

namespace wallet {
std::shared_ptr<WalletState> WalletState::create() { return std::make_shared<WalletState>(); }
}  // namespace wallet
