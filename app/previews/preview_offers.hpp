#pragma once
// Preview offers: which published albums are announced as previewable.

namespace preview_offers {

// The page's verdict on whether peers can reach this node.
enum class Reachability { Reachable, NotReachable, Unknown };

}  // namespace preview_offers
