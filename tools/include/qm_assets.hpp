#pragma once
// The table generated from frontend/dist at build time.
#include "shell/assets.hpp"

namespace qm_assets {
shell::AssetTable table();
}
