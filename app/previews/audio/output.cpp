/*
 * Maps sample formats to short names and finds the format that a data callback's type stands for.
 */
#include "previews/audio/output.hpp"

namespace audio_out {

std::string_view short_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I32: return "i32";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U32: return "u32";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  return "?";
}

SampleFormat format_of(const DataCallback& data) {
  // Must follow the order of DataCallback's alternatives, because the variant's index picks the
  // entry.
  constexpr SampleFormat kByIndex[] = {SampleFormat::F32, SampleFormat::I32, SampleFormat::I16, SampleFormat::U16};
  return kByIndex[data.index()];
}

}  // namespace audio_out
