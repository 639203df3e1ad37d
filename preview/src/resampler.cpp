// The resampler behind the codec: libsoxr in split (planar) float mode, fed in
// fixed input chunks. soxr aligns its output with its input (its filter delay
// is consumed internally), so the output delay reported to callers is 0; the
// impulse test in the test suite keeps that claim honest.
#include <soxr.h>

#include <cmath>

#include "preview/codec.hpp"

namespace preview::codec {

// Holds the soxr handle, which the destructor frees, and pointer arrays reused on each call so
// soxr can be handed one buffer per channel.
struct Resampler::Impl {
  soxr_t soxr = nullptr;
  std::size_t channels = 0;
  std::size_t chunk = 0;
  double ratio = 1.0;
  std::vector<const float*> in_ptrs;
  std::vector<float*> out_ptrs;
  ~Impl() {
    if (soxr) soxr_delete(soxr);
  }

  // Feeds `frames` frames (or signals the end with frames == 0 and no input)
  // and collects every output soxr produces for it.
  std::expected<Block, std::string> run(std::span<const std::span<const float>> input, std::size_t frames, bool end) {
    // out grows by what each pass gives; tmp is the fixed space soxr writes into, one buffer per
    // channel.
    Block out(channels);
    std::size_t done_in = 0;
    // Room for the expected output plus a margin: 1024 frames from 44100 to 48000 give 1115 + 256
    // = 1371. At the end frames is 0, so each pass collects up to 256.
    const std::size_t cap = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 256;
    for (auto& c : out) c.reserve(cap);
    std::vector<std::vector<float>> tmp(channels, std::vector<float>(cap));
    for (std::size_t c = 0; c < channels; ++c) out_ptrs[c] = tmp[c].data();
    // The bound turns a resampler that does not finish into an error instead of an endless loop.
    for (int guard = 0; guard < 1024; ++guard) {
      std::size_t idone = 0, odone = 0;
      soxr_error_t err;
      if (end) {
        // A null input tells soxr that no more will come, so it gives out what it still holds.
        err = soxr_process(soxr, nullptr, 0, nullptr, out_ptrs.data(), cap, &odone);
      } else {
        // soxr may take only part of the input, so the next pass starts where the last one
        // stopped.
        for (std::size_t c = 0; c < channels; ++c) in_ptrs[c] = input[c].data() + done_in;
        err = soxr_process(soxr, in_ptrs.data(), frames - done_in, &idone, out_ptrs.data(), cap, &odone);
      }
      if (err) return std::unexpected(std::string(err));
      for (std::size_t c = 0; c < channels; ++c) out[c].insert(out[c].end(), tmp[c].begin(), tmp[c].begin() + odone);
      done_in += idone;
      if (end) {
        // Draining is over at the first pass that yields nothing.
        if (odone == 0) return out;
      } else if (done_in >= frames && odone < cap) {
        // The input is used up and the output buffer is not full. A full one could mean soxr has
        // more to give, so that case takes another pass.
        return out;
      }
    }
    return std::unexpected(std::string("resampler made no progress"));
  }
};

Resampler::Resampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
// The destructor is defaulted here, where Impl is complete; unique_ptr needs that to delete it.
Resampler::~Resampler() = default;

std::expected<Resampler, std::string> Resampler::create(std::uint32_t input_rate, std::uint32_t output_rate,
                                                        std::size_t chunk_frames, std::size_t /*sub_chunks*/,
                                                        std::size_t channels) {
  if (input_rate == 0 || output_rate == 0 || chunk_frames == 0 || channels == 0)
    return std::unexpected(std::string("invalid resampler parameters"));
  auto impl = std::make_unique<Impl>();
  // The _S formats are split: one float buffer per channel, not interleaved samples.
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_error_t err = nullptr;
  impl->soxr = soxr_create(input_rate, output_rate, static_cast<unsigned>(channels), &err, &io, &q, &rt);
  if (err || !impl->soxr) return std::unexpected(std::string(err ? err : "soxr_create failed"));
  impl->channels = channels;
  impl->chunk = chunk_frames;
  impl->ratio = static_cast<double>(output_rate) / input_rate;
  impl->in_ptrs.resize(channels);
  impl->out_ptrs.resize(channels);
  return Resampler(std::move(impl));
}

std::size_t Resampler::channels() const { return impl_->channels; }
std::size_t Resampler::input_frames_next() const { return impl_->chunk; }
std::size_t Resampler::output_delay() const { return 0; }

std::expected<Resampler::Block, std::string> Resampler::process(std::span<const std::span<const float>> input) {
  if (input.size() != impl_->channels) return std::unexpected(std::string("wrong number of channels"));
  for (auto& c : input)
    if (c.size() != impl_->chunk) return std::unexpected(std::string("wrong number of frames"));
  return impl_->run(input, impl_->chunk, false);
}

std::expected<Resampler::Block, std::string> Resampler::process_partial(std::span<const std::span<const float>> input) {
  if (input.size() != impl_->channels) return std::unexpected(std::string("wrong number of channels"));
  std::size_t frames = input.empty() ? 0 : input[0].size();
  for (auto& c : input)
    if (c.size() != frames || frames > impl_->chunk) return std::unexpected(std::string("wrong number of frames"));
  // No frames is not the end of the stream: soxr is left alone here, and only drain() flushes it.
  if (frames == 0) return Block(impl_->channels);
  return impl_->run(input, frames, false);
}

// To be called after the last input, to get the samples soxr still holds back.
std::expected<Resampler::Block, std::string> Resampler::drain() { return impl_->run({}, 0, true); }

}  // namespace preview::codec
