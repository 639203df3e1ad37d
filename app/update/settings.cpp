/*
 * Assembles the settings from compile-time macros on the first call and hands out that same object
 * from then on.
 */
#include "update/settings.hpp"

namespace desktop_update {

const Settings& build_settings() {
  static const Settings settings{
      QM_DOWNLOADS_HOST,
      QM_UPDATE_SIGNING_CONTEXT,
      std::string("# Ed25519 public key whose private half signs the desktop releases.\n") + QM_UPDATE_PUBLIC_KEY +
          "\n",
      QM_UPDATE_CA_FILE,
      {},
  };
  return settings;
}

}  // namespace desktop_update
