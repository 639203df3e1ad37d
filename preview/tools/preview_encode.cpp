// preview-encode FILE START_MS > out.webm
// Runs the preview codec on FILE from START_MS and writes the WebM bytes a
// host would send for it, without pacing. The actual start goes to stderr.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "preview/codec.hpp"
#include "preview/host.hpp"
#include "preview/webm.hpp"

namespace {

// A write to a pipe may accept only part of the buffer, so off advances by what was taken until
// everything is out. An interrupted call is repeated from the same offset; any other error is
// reported and ends the attempt.
bool write_all(const std::vector<std::uint8_t>& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "preview-encode: write: %s\n", std::strerror(errno));
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: preview-encode FILE START_MS > out.webm\n");
    return 2;
  }
  std::string_view ms_text = argv[2];
  std::uint64_t start_ms = 0;
  auto [end, ec] = std::from_chars(ms_text.data(), ms_text.data() + ms_text.size(), start_ms);
  // Both checks are needed: from_chars stops without error at the first non-digit, so "12x" parses
  // as 12 with end short of the text. A sign, empty text or overflow shows in ec.
  if (ec != std::errc() || end != ms_text.data() + ms_text.size()) {
    std::fprintf(stderr, "preview-encode: START_MS must be a whole number of milliseconds\n");
    return 2;
  }
  auto enc = preview::codec::PreviewEncoder::create(argv[1], start_ms);
  if (!enc) {
    std::fprintf(stderr, "preview-encode: %s\n", enc.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "start_ms %llu channels %zu pre_skip %u\n", static_cast<unsigned long long>(enc->start_ms()),
               enc->channels(), static_cast<unsigned>(enc->pre_skip()));
  if (!write_all(preview::webm::header(static_cast<std::uint8_t>(enc->channels()), enc->pre_skip()))) return 1;
  std::uint64_t t = 0;
  std::vector<preview::webm::Bytes> packets;
  for (;;) {
    packets.clear();
    bool failed = false;
    while (packets.size() < preview::host::kClusterPackets) {
      auto p = enc->next_packet();
      if (!p) {
        std::fprintf(stderr, "preview encode: %s\n", p.error().c_str());
        failed = true;
        break;
      }
      // An empty result marks the end of the stream, not an error; packets gathered so far still
      // go out as a shorter last cluster.
      if (!*p) break;
      packets.push_back(std::move(**p));
    }
    if (packets.empty()) break;
    if (!write_all(preview::webm::cluster(t, packets))) return 1;
    if (failed || packets.size() < preview::host::kClusterPackets) break;
    // Only a full cluster gets here. Each packet counts as 20 ms, the spacing cluster() gives its
    // blocks, so 50 packets would move the next Timecode on by 1,000.
    t += 20 * packets.size();
  }
  return 0;
}
