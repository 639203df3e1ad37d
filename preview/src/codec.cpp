// Glue between the decoders (libmpg123, libFLAC), the resampler and libopus.
#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <mpg123.h>
#include <opus/opus.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "preview/codec.hpp"

#include "base/file.hpp"

namespace preview::codec {

// One decoded packet: interleaved float samples, valid until the next call.
struct Decoded {
  std::uint64_t ts = 0;  // first frame, in time-base units
  std::size_t channels = 0;
  std::size_t frames = 0;
  std::span<const float> samples;
};

enum class Step { Packet, Skip, End };

// The probed container and its decoder, one implementation per format.
struct SourceImpl {
  virtual ~SourceImpl() = default;
  // Next packet of the track. Skip: the packet failed to decode and was
  // dropped; End: the input ended (end of file or a fatal error).
  virtual Step next(Decoded& out) = 0;
  // Accurate seek to a frame; the required time stamp on success.
  virtual std::optional<std::uint64_t> seek(std::uint64_t frame) = 0;
  virtual void reset_decoder() {}
  // Frames of the whole track by reading it to the end.
  virtual std::uint64_t count_frames() = 0;
};

namespace {

// Returns 2^64 - 1 when the product does not fit, so a huge start time becomes a start far past
// the end instead of wrapping round to an early one.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Brings a 128-bit intermediate result back to 64 bits; values that do not fit become 2^64 - 1
// rather than losing their high bits.
std::uint64_t clamp128(unsigned __int128 v) {
  return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(v);
}

// ---------------------------------------------------------------- MP3

void mpg123_init_once() {
  // Hosts run one stream per thread, so two first opens can race; call_once makes the later one
  // wait until the library is initialised.
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
}

// MP3 through libmpg123. Owns both the handle and the descriptor: mpg123_open_fd leaves the
// descriptor to its caller, so the destructor closes it, after the handle that reads from it.
struct Mp3Source final : SourceImpl {
  mpg123_handle* mh = nullptr;
  int fd = -1;
  // Counted here from the frames handed out and reset by seek(), so time stamps do not depend on
  // the frame number mpg123 reports.
  std::uint64_t pos = 0;  // next output frame
  std::size_t channels = 0;
  int consecutive_errors = 0;

  ~Mp3Source() override {
    if (mh) {
      mpg123_close(mh);
      mpg123_delete(mh);
    }
    if (fd >= 0) ::close(fd);
  }

  Step next(Decoded& out) override {
    for (;;) {
      off_t num = 0;
      unsigned char* audio = nullptr;
      size_t bytes = 0;
      int r = mpg123_decode_frame(mh, &num, &audio, &bytes);
      // The format report may arrive without audio. The channel count has to be stored before any
      // audio is measured with it, and an empty report just leads to the next decode call.
      if (r == MPG123_NEW_FORMAT) {
        long rate = 0;
        int ch = 0, enc = 0;
        if (mpg123_getformat(mh, &rate, &ch, &enc) != MPG123_OK) return Step::End;
        channels = static_cast<std::size_t>(ch);
        if (bytes == 0) continue;
      }
      if (r == MPG123_DONE) return Step::End;
      if (r != MPG123_OK && r != MPG123_NEW_FORMAT) {
        // The parser resyncs by itself; keep going over isolated bad frames,
        // but a stream that keeps failing is treated as ended.
        if (++consecutive_errors > 32) return Step::End;
        return Step::Skip;
      }
      // One good frame clears the count, so it takes 33 failures in a row to end the stream,
      // however many isolated ones came before.
      consecutive_errors = 0;
      // Bytes to frames: 9216 bytes of stereo float are 9216 / (4 × 2) = 1152 frames. With no
      // channel count known yet the packet is empty, which avoids dividing by zero.
      std::size_t frames = channels ? bytes / (sizeof(float) * channels) : 0;
      out.ts = pos;
      out.channels = channels;
      out.frames = frames;
      out.samples = {reinterpret_cast<const float*>(audio), frames * channels};
      pos += frames;
      return Step::Packet;
    }
  }

  std::optional<std::uint64_t> seek(std::uint64_t frame) override {
    // A saturated start time would turn negative in the cast to off_t, so it is refused here and
    // the caller takes its fallback path.
    if (frame > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::nullopt;
    off_t r = mpg123_seek(mh, static_cast<off_t>(frame), SEEK_SET);
    if (r < 0) return std::nullopt;
    // mpg123 returns the position it reached. Later time stamps count on from there, which lets
    // the encoder line them up with its start frame.
    pos = static_cast<std::uint64_t>(r);
    return pos;
  }

  std::uint64_t count_frames() override {
    // Scans the whole file so that the length is exact rather than estimated. 0 stands for failure
    // as well as for an empty track.
    if (mpg123_scan(mh) != MPG123_OK) return 0;
    off_t len = mpg123_length(mh);
    return len > 0 ? static_cast<std::uint64_t>(len) : 0;
  }
};

// Length of a leading ID3v2 tag, or 0 when there is none, which makes it the offset of the first
// audio byte. pread leaves the file position alone, so the decoder opened afterwards still starts
// at byte 0.
std::uint64_t id3v2_size(int fd) {
  unsigned char head[10] = {};
  if (::pread(fd, head, sizeof head, 0) != 10 || std::memcmp(head, "ID3", 3) != 0) return 0;
  // The size is stored as four 7-bit groups and excludes the 10-byte tag header. Bytes 00 00 02 01
  // give 2 × 128 + 1 = 257, so the tag takes 267 bytes.
  std::uint64_t size = 10 + ((std::uint64_t{head[6]} & 0x7F) << 21 | (std::uint64_t{head[7]} & 0x7F) << 14 |
                             (std::uint64_t{head[8]} & 0x7F) << 7 | (std::uint64_t{head[9]} & 0x7F));
  if (head[5] & 0x10) size += 10;  // footer
  return size;
}

// Whether the first MPEG frame is a Xing/Info or VBRI frame that gives the
// frame count. Only then is the decoder's length exact; otherwise it is an
// estimate from the file size and the file must be scanned.
bool mp3_declares_length(int fd) {
  unsigned char f[64] = {};
  if (::pread(fd, f, sizeof f, static_cast<off_t>(id3v2_size(fd))) != static_cast<ssize_t>(sizeof f)) return false;
  // The top eleven bits of an MPEG frame header are all ones. Without them, or with the reserved
  // version below, the offsets that follow would mean nothing.
  if (f[0] != 0xFF || (f[1] & 0xE0) != 0xE0) return false;
  const int version = (f[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  if (version == 1) return false;
  const bool mono = ((f[3] >> 6) & 3) == 3;
  // The Xing/Info mark sits after the 4-byte header and the side information, whose length depends
  // on version and channel mode: MPEG-1 stereo puts it at byte 4 + 32 = 36, MPEG-1 mono at 4 + 17
  // = 21. The furthest byte read is 43, within the 64 read above.
  const std::size_t side = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  const unsigned char* x = f + 4 + side;
  // The mark alone is not enough: bit 0 of the last flag byte says whether a frame count is
  // present. The VBRI mark below has a fixed place, byte 36, whatever the channel mode.
  if (std::memcmp(x, "Xing", 4) == 0 || std::memcmp(x, "Info", 4) == 0) return (x[7] & 0x01) != 0;
  return std::memcmp(f + 36, "VBRI", 4) == 0;
}

// Takes ownership of the descriptor. Until the handle exists a failure has to close it by hand;
// once it is stored in impl, the early returns release it through the destructor.
std::expected<Source, std::string> open_mp3(int fd) {
  mpg123_init_once();
  auto impl = std::make_unique<Mp3Source>();
  int err = MPG123_OK;
  impl->mh = mpg123_new(nullptr, &err);
  if (!impl->mh) {
    ::close(fd);
    return std::unexpected(std::string("probe: ") + mpg123_plain_strerror(err));
  }
  impl->fd = fd;
  mpg123_handle* mh = impl->mh;
  // GAPLESS trims the encoder's delay and padding where the file records them, so frame positions
  // match the original audio. FORCE_FLOAT matches the float cast in next().
  mpg123_param(mh, MPG123_FLAGS, MPG123_GAPLESS | MPG123_FORCE_FLOAT | MPG123_QUIET | MPG123_SKIP_ID3V2, 0.0);
  // Clears the accepted formats, then allows just 32-bit float, mono or stereo, at each rate the
  // library supports, so the output keeps the file's own rate and resampling is left to the
  // encoder.
  mpg123_format_none(mh);
  const long* rates = nullptr;
  size_t nrates = 0;
  mpg123_rates(&rates, &nrates);
  for (size_t i = 0; i < nrates; ++i) mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  if (mpg123_open_fd(mh, fd) != MPG123_OK) return std::unexpected(std::string("probe: ") + mpg123_strerror(mh));
  long rate = 0;
  int ch = 0, enc = 0;
  // Makes mpg123 read up to the first audio frame, so rate and channels are known before anything
  // is decoded.
  if (mpg123_getformat(mh, &rate, &ch, &enc) != MPG123_OK)
    return std::unexpected(std::string("probe: ") + mpg123_strerror(mh));
  impl->channels = static_cast<std::size_t>(ch);

  Source src;
  src.sample_rate = static_cast<std::uint32_t>(rate);
  // One channel gets one speaker bit, two get left and right. Any other count gives 0, which
  // open_source refuses.
  src.channel_mask = ch == 1 ? 0x1u : ch == 2 ? 0x3u : 0u;
  src.time_base = TimeBase{1, src.sample_rate};
  src.track_id = 0;
  // An estimated length is never stored. Leaving frame_count empty makes probe_duration_ms count
  // the frames instead.
  if (mp3_declares_length(fd)) {
    off_t len = mpg123_length(mh);
    if (len >= 0) src.frame_count = static_cast<std::uint64_t>(len);
  }
  src.impl = std::move(impl);
  return src;
}

// ---------------------------------------------------------------- FLAC

struct FlacSource final : SourceImpl {
  FLAC__StreamDecoder* dec = nullptr;
  FLAC__StreamMetadata_StreamInfo info{};
  bool have_info = false;
  bool counting = false;  // only frame sizes are needed
  bool got_frame = false;
  bool had_error = false;
  std::uint64_t frame_ts = 0;
  std::size_t frame_len = 0;
  std::size_t frame_channels = 0;
  std::vector<float> buf;

  ~FlacSource() override {
    // finish() also closes the FILE given at initialisation, and the descriptor under it, so there
    // is no separate close here.
    if (dec) {
      FLAC__stream_decoder_finish(dec);
      FLAC__stream_decoder_delete(dec);
    }
  }

  static FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                 const FLAC__int32* const buffer[], void* client) {
    auto* self = static_cast<FlacSource*>(client);
    const unsigned ch = frame->header.channels;
    const unsigned n = frame->header.blocksize;
    // A frame header may carry its first sample's number or, with a fixed block size, just its own
    // number. Frame 10 of 4096-sample blocks starts at sample 40960.
    self->frame_ts = frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER
                         ? frame->header.number.sample_number
                         : std::uint64_t{frame->header.number.frame_number} * n;
    self->frame_len = n;
    self->frame_channels = ch;
    self->got_frame = true;
    // When counting, the block length is all that matters, so the conversion is skipped and buf
    // keeps its old contents.
    if (self->counting) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    // A header may leave the sample size to STREAMINFO. The range check keeps the shift below
    // within 0 to 31.
    unsigned bps = frame->header.bits_per_sample ? frame->header.bits_per_sample : self->info.bits_per_sample;
    if (bps == 0 || bps > 32) bps = 16;
    // Maps full scale to -1.0 up to just under 1.0: at 16 bits the divisor is 32768, so -32768
    // becomes -1.0 and 16384 becomes 0.5.
    const float scale = 1.0f / static_cast<float>(std::uint64_t{1} << (bps - 1));
    self->buf.resize(std::size_t{n} * ch);
    float* out = self->buf.data();
    // libFLAC gives one array per channel; the rest of the pipeline expects the channels
    // interleaved.
    for (unsigned i = 0; i < n; ++i)
      for (unsigned c = 0; c < ch; ++c) *out++ = static_cast<float>(buffer[c][i]) * scale;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  static void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* client) {
    auto* self = static_cast<FlacSource*>(client);
    if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
      self->info = m->data.stream_info;
      self->have_info = true;
    }
  }

  static void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
    static_cast<FlacSource*>(client)->had_error = true;
  }

  Step next(Decoded& out) override {
    for (;;) {
      // Cleared before each call, so that a flag set afterwards belongs to this call and not to an
      // earlier frame or seek.
      got_frame = false;
      had_error = false;
      bool ok = FLAC__stream_decoder_process_single(dec);
      auto state = FLAC__stream_decoder_get_state(dec);
      // Tested before the state and the error flag, so a frame that was delivered is not lost when
      // the same call also reports trouble.
      if (got_frame) {
        out.ts = frame_ts;
        out.channels = frame_channels;
        out.frames = frame_len;
        out.samples = buf;
        return Step::Packet;
      }
      if (!ok || state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED ||
          state == FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR || state == FLAC__STREAM_DECODER_SEEK_ERROR)
        return Step::End;
      if (had_error) return Step::Skip;  // lost sync or a bad frame: dropped, decoding goes on
      // Metadata blocks after STREAMINFO: keep reading.
    }
  }

  std::optional<std::uint64_t> seek(std::uint64_t frame) override {
    got_frame = false;
    // A failed seek can leave libFLAC in its seek-error state, which next() reports as End. The
    // source then has to be reopened, as PreviewEncoder::create does.
    if (!FLAC__stream_decoder_seek_absolute(dec, frame)) return std::nullopt;
    // The frame holding the target was handed to on_write, already cut to start
    // at the target; it is delivered by the next call.
    pending_after_seek = got_frame;
    return frame;
  }

  std::uint64_t count_frames() override {
    // Decodes from the current position to the end and does not rewind, so the total covers the
    // whole track only on a freshly opened source, and the source has nothing left to deliver
    // afterwards. Damaged frames are not counted.
    counting = true;
    std::uint64_t total = 0;
    Decoded d;
    for (;;) {
      Step s = next(d);
      if (s == Step::End) break;
      if (s == Step::Packet) total += d.frames;
    }
    counting = false;
    return total;
  }

  bool pending_after_seek = false;
};

// After a successful seek libFLAC has already decoded the target frame; this
// wrapper hands it out before decoding further.
struct FlacSourceSeekAware final : SourceImpl {
  std::unique_ptr<FlacSource> inner;
  Step next(Decoded& out) override {
    // The flag is cleared first, so the frame goes out exactly once; without this step the audio
    // from the seek target to the end of its block would be missing.
    if (inner->pending_after_seek) {
      inner->pending_after_seek = false;
      out.ts = inner->frame_ts;
      out.frames = inner->frame_len;
      out.channels = inner->frame_channels;
      out.samples = inner->buf;
      return Step::Packet;
    }
    return inner->next(out);
  }
  std::optional<std::uint64_t> seek(std::uint64_t frame) override { return inner->seek(frame); }
  std::uint64_t count_frames() override { return inner->count_frames(); }
};

// Speaker mask for FLAC's standard layout of each channel count. The number of set bits equals the
// count (0x3F has six for 5.1) and the bits rise in stream order, which mix_weights relies on. 0
// means no usable layout, and open_source refuses it.
std::uint32_t flac_mask(unsigned channels) {
  static constexpr std::uint32_t kMasks[] = {0, 0x1, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};
  return channels < std::size(kMasks) ? kMasks[channels] : 0;
}

std::expected<Source, std::string> open_flac(int fd) {
  FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    return std::unexpected(std::string("open: ") + std::strerror(errno));
  }
  auto impl = std::make_unique<FlacSource>();
  impl->dec = FLAC__stream_decoder_new();
  if (!impl->dec) {
    std::fclose(f);
    return std::unexpected(std::string("probe: out of memory"));
  }
  // The checksum verdict comes from finish(), whose result is not used here, so computing it would
  // be wasted work.
  FLAC__stream_decoder_set_md5_checking(impl->dec, false);
  auto st = FLAC__stream_decoder_init_FILE(impl->dec, f, FlacSource::on_write, FlacSource::on_metadata,
                                           FlacSource::on_error, impl.get());
  if (st != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    std::fclose(f);
    return std::unexpected(std::string("probe: ") + FLAC__StreamDecoderInitStatusString[st]);
  }
  // STREAMINFO reaches on_metadata during this call, and rate, channels and length below all come
  // from it, so a stream without it cannot be opened.
  if (!FLAC__stream_decoder_process_until_end_of_metadata(impl->dec) || !impl->have_info)
    return std::unexpected(std::string("probe: ") +
                           FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(impl->dec)]);
  Source src;
  src.sample_rate = impl->info.sample_rate;
  src.channel_mask = flac_mask(impl->info.channels);
  src.time_base = TimeBase{1, src.sample_rate};
  src.track_id = 0;
  // FLAC writes 0 when the total is unknown, so 0 leaves frame_count empty instead of claiming an
  // empty track.
  if (impl->info.total_samples) src.frame_count = impl->info.total_samples;
  auto wrap = std::make_unique<FlacSourceSeekAware>();
  // Moving the pointer does not move the FlacSource itself, so the address registered with libFLAC
  // stays valid.
  wrap->inner = std::move(impl);
  src.impl = std::move(wrap);
  return src;
}

enum class Format { Mp3, Flac };

std::optional<Format> hint_of(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".flac") return Format::Flac;
  if (ext == ".mp3" || ext == ".mp2" || ext == ".mpga") return Format::Mp3;
  return std::nullopt;
}

// Content first, the extension only to break a tie: a FLAC stream starts with
// "fLaC" (possibly after an ID3v2 tag); anything else is tried as MPEG audio.
Format sniff(int fd, std::optional<Format> hint) {
  unsigned char head[4] = {};
  ssize_t n = ::pread(fd, head, sizeof head, static_cast<off_t>(id3v2_size(fd)));
  if (n >= 4 && std::memcmp(head, "fLaC", 4) == 0) return Format::Flac;
  // The hint counts only when fewer than four bytes could be read after the tag. A full four bytes
  // that are not the FLAC mark mean MPEG audio, even in a file named .flac.
  if (n >= 0 && n < 4 && hint) return *hint;
  return Format::Mp3;
}

}  // namespace

// Converts time-base units to frames: 1500 units of 1/1000 s at 44100 Hz are 66150 frames. The
// multiplication is done in 128 bits before dividing, so nothing is rounded early. Without a
// usable time base, ts is taken as frames already.
std::uint64_t ts_to_frames(std::uint64_t ts, std::optional<TimeBase> tb, std::uint32_t sample_rate) {
  if (!tb || tb->denominator == 0) return ts;
  unsigned __int128 v = static_cast<unsigned __int128>(ts) * tb->numerator * sample_rate / tb->denominator;
  return clamp128(v);
}

Source::Source() = default;
Source::Source(Source&&) noexcept = default;
Source& Source::operator=(Source&&) noexcept = default;
Source::~Source() = default;

std::expected<Source, std::string> open_source(const std::filesystem::path& path) {
  // A peer's request names a file of an offered folder; whatever was put at
  // that name since the listing, a FIFO or a device is never read.
  auto file = base::file::open_regular(path);
  if (!file) return std::unexpected("open: " + file.error().message());
  // From here the descriptor belongs to whichever open function is called; each closes it on
  // failure as well.
  const int fd = file->release();
  Format fmt = sniff(fd, hint_of(path));
  auto src = fmt == Format::Flac ? open_flac(fd) : open_mp3(fd);
  if (!src) return src;
  // Later code divides by the sample rate and picks its channels from the mask, so neither may be
  // zero in a source that gets out of here.
  if (src->sample_rate == 0 || src->channel_mask == 0) return std::unexpected(std::string("empty audio track"));
  return src;
}

// Uses the declared length when there is one; otherwise the whole track is read, which can take a
// while. 441000 frames at 44100 Hz give 10000 ms, and fractions are rounded down. None when the
// file cannot be opened or holds no frames.
std::optional<std::uint64_t> probe_duration_ms(const std::filesystem::path& path) {
  auto src = open_source(path);
  if (!src) return std::nullopt;
  std::uint64_t frames = 0;
  if (src->frame_count && *src->frame_count != 0) {
    frames = *src->frame_count;
  } else {
    frames = ts_to_frames(src->impl->count_frames(), src->time_base, src->sample_rate);
  }
  if (frames == 0) return std::nullopt;
  return clamp128(static_cast<unsigned __int128>(frames) * 1000 / src->sample_rate);
}

// One (left, right) gain pair per speaker bit, lowest bit first, so entry j belongs to channel j
// of a frame. Mono and two-channel input pass through unscaled.
std::vector<std::pair<float, float>> mix_weights(std::uint32_t mask) {
  const int bits = std::popcount(mask);
  std::vector<std::pair<float, float>> w;
  if (bits == 1) return {{1.0f, 0.0f}};
  if (bits == 2) return {{1.0f, 0.0f}, {0.0f, 1.0f}};
  constexpr float k = 0.70710677f;
  for (int b = 0; b < 32; ++b) {
    std::uint32_t bit = std::uint32_t{1} << b;
    if (!(mask & bit)) continue;
    if (bit & kLeftMask)
      w.emplace_back(1.0f, 0.0f);
    else if (bit & kRightMask)
      w.emplace_back(0.0f, 1.0f);
    else if (bit & kLfeMask)
      w.emplace_back(0.0f, 0.0f);
    else
      w.emplace_back(k, k);
  }
  // Each side is divided by the sum of its gains, so channels that are all at full scale cannot
  // exceed full scale after mixing. A left, a right and a centre channel add up to 1.7071 per
  // side, which gives about 0.586 for the side channel and 0.414 for the centre. A side that gets
  // nothing keeps its zeros.
  float ls = 0, rs = 0;
  for (auto& [l, r] : w) {
    ls += l;
    rs += r;
  }
  for (auto& [l, r] : w) {
    if (ls > 0) l /= ls;
    if (rs > 0) r /= rs;
  }
  return w;
}

// ---------------------------------------------------------------- encoder

namespace {

// Per-channel FIFO of samples that drops from the front without moving the
// rest on every call.
struct Fifo {
  std::vector<float> data;
  std::size_t head = 0;
  std::size_t size() const { return data.size() - head; }
  const float* front() const { return data.data() + head; }
  void push(std::span<const float> s) { data.insert(data.end(), s.begin(), s.end()); }
  void push(float v) { data.push_back(v); }
  void pop(std::size_t n) {
    // Asking for more than is held just empties the FIFO. Pointers from front() must not be used
    // after a push or pop, since either may move or clear the data.
    head += std::min(n, size());
    if (head == data.size()) {
      data.clear();
      head = 0;
    } else if (head > 8192 && head * 2 > data.size()) {
      data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
};

struct OpusEncDeleter {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

}  // namespace

// State of one encoding run. Mixed samples wait in pending at the source rate, resample() moves
// them to ready at kOpusRate, and next_packet() interleaves one packet's worth into pcm for
// libopus. The channels' FIFOs are filled and emptied together, so the length of the first speaks
// for them all.
struct PreviewEncoder::Impl {
  Source source;
  std::vector<std::pair<float, float>> weights;
  std::vector<Fifo> pending;
  std::vector<Fifo> ready;
  std::optional<Resampler> resampler;
  std::unique_ptr<OpusEncoder, OpusEncDeleter> encoder;
  std::size_t channels = 2;
  // Resampler output frames still to be dropped; initial_delay keeps the starting value for
  // callers.
  std::size_t delay = 0;
  std::size_t initial_delay = 0;
  std::uint64_t start_frame = 0;
  std::uint64_t start_ms = 0;
  std::uint16_t pre_skip = kDefaultPreSkip;
  // input_done means the decoder has ended and the resampler tail was requested; done means the
  // last packet has been taken. Packets can still follow between the two.
  bool input_done = false;
  bool done = false;
  std::vector<float> pcm;
  std::function<void(std::span<const float>)> tap;

  void push_out(Resampler::Block& block) {
    std::size_t m = block.empty() ? 0 : block[0].size();
    std::size_t d = std::min(m, delay);
    // The delay may span several blocks: with 600 frames to drop, a first block of 512 disappears
    // completely and the next loses 88.
    delay -= d;
    for (std::size_t c = 0; c < ready.size() && c < block.size(); ++c) {
      if (block[c].size() > d) ready[c].push(std::span<const float>(block[c]).subspan(d));
    }
  }

  std::expected<void, std::string> resample(bool flush) {
    if (!resampler) {
      Resampler::Block block(channels);
      for (std::size_t c = 0; c < channels; ++c) {
        block[c].assign(pending[c].front(), pending[c].front() + pending[c].size());
        pending[c].pop(pending[c].size());
      }
      push_out(block);
      return {};
    }
    std::vector<Resampler::Block> stored;
    std::vector<std::span<const float>> in(channels);
    for (;;) {
      std::size_t need = resampler->input_frames_next();
      // The resampler takes fixed amounts, so a remainder waits for the next call. The test for 0
      // prevents an endless loop.
      if (pending[0].size() < need || need == 0) break;
      // These spans point into the FIFOs, so the samples may be popped only after process() has
      // read them.
      for (std::size_t c = 0; c < channels; ++c) in[c] = {pending[c].front(), need};
      auto out = resampler->process(in);
      for (std::size_t c = 0; c < channels; ++c) pending[c].pop(need);
      if (!out) return std::unexpected("resample: " + out.error());
      stored.push_back(std::move(*out));
    }
    // At the end of the input the short remainder goes in first, then drain() fetches what the
    // resampler still holds; otherwise the delay dropped at the start would be missing from the
    // end.
    if (flush) {
      if (pending[0].size() > 0) {
        std::size_t n = pending[0].size();
        for (std::size_t c = 0; c < channels; ++c) in[c] = {pending[c].front(), std::min(n, pending[c].size())};
        auto out = resampler->process_partial(in);
        for (std::size_t c = 0; c < channels; ++c) pending[c].pop(n);
        if (!out) return std::unexpected("resample: " + out.error());
        stored.push_back(std::move(*out));
      }
      auto out = resampler->drain();
      if (!out) return std::unexpected("resample: " + out.error());
      stored.push_back(std::move(*out));
    }
    // Output is passed on only after every step succeeded, so a failing call adds nothing to
    // ready.
    for (auto& b : stored) push_out(b);
    return {};
  }
};

PreviewEncoder::PreviewEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PreviewEncoder::PreviewEncoder(PreviewEncoder&&) noexcept = default;
PreviewEncoder& PreviewEncoder::operator=(PreviewEncoder&&) noexcept = default;
PreviewEncoder::~PreviewEncoder() = default;

std::expected<PreviewEncoder, std::string> PreviewEncoder::create(const std::filesystem::path& path,
                                                                  std::uint64_t start_ms) {
  auto src = open_source(path);
  if (!src) return std::unexpected(src.error());
  auto impl = std::make_unique<Impl>();
  impl->source = std::move(*src);
  Source& s = impl->source;

  // start_ms comes from a peer: saturate instead of wrapping.
  const std::uint64_t x = sat_mul(start_ms, s.sample_rate);
  // x is the start in thousandths of a frame, so up to 999 means frame 0 and needs no seek. 1500
  // ms at 44100 Hz gives 66150000, hence frame 66150.
  if (x > 999) {
    auto required = s.impl->seek(x / 1000);
    if (required) {
      s.impl->reset_decoder();
      impl->start_frame = ts_to_frames(*required, s.time_base, s.sample_rate);
    } else {
      // The failed seek may have left the decoder unusable, so the file is opened again from the
      // beginning, and next_packet() decodes and drops everything before start_frame. Slower, but
      // it starts at the same place.
      auto again = open_source(path);
      if (!again) return std::unexpected(again.error());
      impl->source = std::move(*again);
      impl->start_frame = x / 1000;
    }
  }
  Source& src2 = impl->source;
  // Any layout with more than one speaker is mixed down to stereo.
  impl->channels = std::popcount(src2.channel_mask) == 1 ? 1 : 2;
  impl->weights = mix_weights(src2.channel_mask);

  if (src2.sample_rate != kOpusRate) {
    auto r = Resampler::create(src2.sample_rate, kOpusRate, kResamplerChunk, kResamplerSubChunks, impl->channels);
    if (!r) return std::unexpected("resampler: " + r.error());
    impl->delay = r->output_delay();
    impl->resampler.emplace(std::move(*r));
  }
  impl->initial_delay = impl->delay;

  int err = OPUS_OK;
  impl->encoder.reset(opus_encoder_create(static_cast<opus_int32>(kOpusRate), static_cast<int>(impl->channels),
                                          kOpusApplicationAudio, &err));
  if (err != OPUS_OK || !impl->encoder) return std::unexpected(std::string("opus: ") + opus_strerror(err));
  OpusEncoder* enc = impl->encoder.get();
  if (int e = opus_encoder_ctl(enc, OPUS_SET_BITRATE(kOpusBitrate)); e != OPUS_OK)
    return std::unexpected(std::string("opus bitrate: ") + opus_strerror(e));
  if (int e = opus_encoder_ctl(enc, OPUS_SET_VBR(0)); e != OPUS_OK)
    return std::unexpected(std::string("opus cbr: ") + opus_strerror(e));
  // The lookahead is the number of samples a player must skip at the start. It has to fit the
  // 16-bit pre-skip field of the Opus header; otherwise the default is used.
  opus_int32 lookahead = -1;
  if (opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead)) == OPUS_OK && lookahead >= 0 && lookahead < 65536)
    impl->pre_skip = static_cast<std::uint16_t>(lookahead);
  else
    impl->pre_skip = kDefaultPreSkip;

  // Reports where the audio really starts, not what was asked for: 1 ms at 44100 Hz becomes frame
  // 44, which rounds down to 0 ms.
  impl->start_ms = clamp128(static_cast<unsigned __int128>(impl->start_frame) * 1000 / src2.sample_rate);
  impl->pending.resize(impl->channels);
  impl->ready.resize(impl->channels);
  impl->pcm.assign(kPacketFrames * impl->channels, 0.0f);
  return PreviewEncoder(std::move(impl));
}

// Decodes until one packet's worth of resampled audio is ready, then encodes it. An empty optional
// means the stream is over, while an error text means it broke off.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> PreviewEncoder::next_packet() {
  Impl& m = *impl_;
  if (m.done) return std::optional<std::vector<std::uint8_t>>{};
  Source& s = m.source;
  Decoded d;
  while (m.ready[0].size() < kPacketFrames && !m.input_done) {
    Step step = s.impl->next(d);
    if (step == Step::End) {
      // Set before the flush, so the resampler is drained only once and the loop does not ask an
      // ended decoder again.
      m.input_done = true;
      if (auto r = m.resample(true); !r) return std::unexpected(r.error());
      break;
    }
    if (step == Step::Skip || d.frames == 0 || d.channels == 0) continue;
    std::uint64_t frame = ts_to_frames(d.ts, s.time_base, s.sample_rate);
    std::size_t skip = 0;
    // After a seek or a reopen, packets may begin before the wanted frame. With start_frame 5000,
    // a packet of 1152 frames at 4608 loses its first 392 and keeps 760; one that lies wholly
    // before it contributes nothing.
    if (m.start_frame > frame)
      skip = static_cast<std::size_t>(std::min<std::uint64_t>(m.start_frame - frame, d.frames));
    const std::size_t ch = d.channels;
    const float* p = d.samples.data() + skip * ch;
    const std::size_t n = d.frames - skip;
    if (m.channels == 1) {
      // Takes the first channel alone, stepping by the packet's own channel count, so a packet
      // with more channels than expected is still read frame by frame.
      for (std::size_t i = 0; i < n; ++i) m.pending[0].push(p[i * ch]);
    } else {
      // A packet's channel count can differ from the mask the weights were built from; the smaller
      // of the two keeps both lookups in range.
      const std::size_t used = std::min(m.weights.size(), ch);
      for (std::size_t i = 0; i < n; ++i) {
        const float* f = p + i * ch;
        float l = 0, r = 0;
        for (std::size_t j = 0; j < used; ++j) {
          l += f[j] * m.weights[j].first;
          r += f[j] * m.weights[j].second;
        }
        // A mono packet inside a stereo stream would otherwise sound only on the side its single
        // weight feeds.
        if (ch == 1) r = l;
        m.pending[0].push(l);
        m.pending[1].push(r);
      }
    }
    if (auto r = m.resample(false); !r) return std::unexpected(r.error());
  }
  if (m.ready[0].size() == 0) {
    m.done = true;
    return std::optional<std::vector<std::uint8_t>>{};
  }
  const std::size_t n = std::min(kPacketFrames, m.ready[0].size());
  // The last packet may be short, but libopus needs a full frame, so the rest stays silent.
  std::fill(m.pcm.begin(), m.pcm.end(), 0.0f);
  for (std::size_t c = 0; c < m.channels; ++c) {
    const std::size_t avail = std::min(n, m.ready[c].size());
    const float* src = m.ready[c].front();
    for (std::size_t i = 0; i < avail; ++i) m.pcm[i * m.channels + c] = src[i];
    m.ready[c].pop(n);
  }
  // A short packet can only be the last one. If the audio ends exactly on a packet boundary, the
  // next call finds ready empty and ends there.
  if (n < kPacketFrames) m.done = true;
  // The tap sees exactly what is encoded, including the silence that pads the last packet.
  if (m.tap) m.tap(m.pcm);
  std::vector<std::uint8_t> out(kMaxPacketBytes);
  opus_int32 len = opus_encode_float(m.encoder.get(), m.pcm.data(), static_cast<int>(kPacketFrames), out.data(),
                                     static_cast<opus_int32>(out.size()));
  if (len < 0) return std::unexpected(std::string("opus encode: ") + opus_strerror(len));
  out.resize(static_cast<std::size_t>(len));
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

std::size_t PreviewEncoder::channels() const { return impl_->channels; }
std::uint16_t PreviewEncoder::pre_skip() const { return impl_->pre_skip; }
std::uint64_t PreviewEncoder::start_ms() const { return impl_->start_ms; }
std::uint32_t PreviewEncoder::source_rate() const { return impl_->source.sample_rate; }
std::uint64_t PreviewEncoder::start_frame() const { return impl_->start_frame; }
bool PreviewEncoder::resampling() const { return impl_->resampler.has_value(); }
std::size_t PreviewEncoder::initial_delay() const { return impl_->initial_delay; }
void PreviewEncoder::set_pcm_tap(std::function<void(std::span<const float>)> tap) { impl_->tap = std::move(tap); }

}  // namespace preview::codec
