// The wallet's readers of stored and typed-in text on hostile bytes: the store
// file, the decrypted payload, the preferences, Base64 and recovery phrases.
// Whatever they accept must write back to a text they read the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "wallet/eth/bip39.hpp"
#include "wallet/keystore.hpp"
#include "wallet/text.hpp"

namespace ks = wallet::keystore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto store = ks::parse_store(text)) {
    auto again = ks::parse_store(ks::serialize_store(*store));
    if (!again || again->version != store->version || again->salt_b64 != store->salt_b64 ||
        again->nonce_b64 != store->nonce_b64 || again->ciphertext_b64 != store->ciphertext_b64 ||
        again->address != store->address)
      std::abort();
  }

  if (auto payload = ks::parse_payload(text)) {
    const auto written = ks::serialize_payload(*payload);
    auto again = ks::parse_payload(written.view());
    if (!again || again->private_key.view() != payload->private_key.view() ||
        again->mnemonic.has_value() != payload->mnemonic.has_value() ||
        (payload->mnemonic && again->mnemonic->view() != payload->mnemonic->view()))
      std::abort();
  }

  if (auto prefs = ks::parse_prefs(text)) {
    auto again = ks::parse_prefs(ks::serialize_prefs(*prefs));
    if (!again || again->confirm_signatures != prefs->confirm_signatures ||
        again->auto_send_rewards != prefs->auto_send_rewards)
      std::abort();
  }

  // Strict Base64: only the canonical text of some bytes decodes.
  if (auto bytes = ks::base64_decode(text)) {
    if (ks::base64_encode(*bytes) != text) std::abort();
  }

  // A phrase that checks out gives back its own words.
  const auto words = wallet::text::join_words(text);
  if (auto entropy = eth::bip39::mnemonic_to_entropy(words.view())) {
    auto phrase = eth::bip39::entropy_to_mnemonic(*entropy);
    if (!phrase || phrase->view() != words.view()) std::abort();
  }
  (void)base::text::trim(text);
  (void)wallet::text::char_count(text);
  return 0;
}
