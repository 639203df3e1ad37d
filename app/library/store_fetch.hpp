#pragma once
// Fetches of public web pages and store pages for imports.

namespace store_fetch {

enum class WebKind { Page, Image };
enum class StoreSource { DiscogsImage, BandcampPage, BandcampImage, BeatportPage, BeatportImage };

}  // namespace store_fetch
