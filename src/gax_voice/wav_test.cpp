#include "gax_voice/wav.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "gax_testing/temp_dir.hpp"

// Fixtures name only the fields that differ from a plain 16-bit mono file.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace gax_voice {
namespace {

void put16(std::string& o, std::uint16_t v) {
  o.push_back(static_cast<char>(v & 0xFF));
  o.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& o, std::uint32_t v) {
  put16(o, static_cast<std::uint16_t>(v));
  put16(o, static_cast<std::uint16_t>(v >> 16));
}

// A WAV file with the given format fields; `extensible` writes the 40-byte format chunk.
struct Fixture {
  std::uint16_t tag = 1, channels = 1, bits = 16;
  std::uint32_t rate = 16000;
  bool extensible = false;
  std::string data;
  std::optional<std::uint32_t> declared;  // the data chunk's stated size, when it lies
  std::string extra_chunk;                // an odd-sized chunk before the data

  std::string bytes() const {
    std::string fmt;
    put16(fmt, extensible ? 0xFFFE : tag);
    put16(fmt, channels);
    put32(fmt, rate);
    put32(fmt, rate * channels * (bits / 8u));
    put16(fmt, static_cast<std::uint16_t>(channels * (bits / 8u)));
    put16(fmt, bits);
    if (extensible) {
      put16(fmt, 22);
      put16(fmt, bits);
      put32(fmt, 0);
      put16(fmt, tag);
      fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    std::string o = "RIFF";
    put32(o, 0);  // readers ignore the RIFF size, as many writers get it wrong
    o += "WAVE";
    o += "fmt ";
    put32(o, static_cast<std::uint32_t>(fmt.size()));
    o += fmt;
    if (!extra_chunk.empty()) {
      o += "LIST";
      put32(o, static_cast<std::uint32_t>(extra_chunk.size()));
      o += extra_chunk;
      if (extra_chunk.size() % 2) o.push_back('\0');
    }
    o += "data";
    put32(o, declared.value_or(static_cast<std::uint32_t>(data.size())));
    o += data;
    return o;
  }
};

std::string le_i16(std::initializer_list<std::int16_t> v) {
  std::string o;
  for (auto s : v) put16(o, static_cast<std::uint16_t>(s));
  return o;
}
std::string le_f32(std::initializer_list<float> v) {
  std::string o;
  for (float f : v) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    put32(o, b);
  }
  return o;
}

TEST(WavRead, FormatsAndLayouts) {
  struct Case {
    const char* name;
    Fixture f;
    std::uint16_t channels, bits;
    SampleFormat format;
  };
  const Case cases[] = {
      {"mono 16", {.data = le_i16({1, -2, 3})}, 1, 16, SampleFormat::integer},
      {"stereo 16", {.channels = 2, .data = le_i16({1, -1, 2, -2})}, 2, 16, SampleFormat::integer},
      {"8-bit", {.bits = 8, .data = "\x80\x7f"}, 1, 8, SampleFormat::integer},
      {"24-bit", {.bits = 24, .data = std::string(6, '\x01')}, 1, 24, SampleFormat::integer},
      {"float", {.tag = 3, .bits = 32, .data = le_f32({0.5f, -1.5f})}, 1, 32, SampleFormat::floating},
      {"extensible float", {.tag = 3, .bits = 32, .extensible = true, .data = le_f32({0.25f})}, 1, 32,
       SampleFormat::floating},
      {"extensible 16 stereo", {.channels = 2, .extensible = true, .data = le_i16({7, 8})}, 2, 16,
       SampleFormat::integer},
      {"odd chunk padded", {.data = le_i16({9}), .extra_chunk = "abc"}, 1, 16, SampleFormat::integer},
  };
  for (const auto& c : cases) {
    auto w = parse_wav(c.f.bytes());
    ASSERT_TRUE(w) << c.name << ": " << w.error();
    EXPECT_EQ(w->spec.channels, c.channels) << c.name;
    EXPECT_EQ(w->spec.bits_per_sample, c.bits) << c.name;
    EXPECT_EQ(w->spec.format, c.format) << c.name;
    EXPECT_EQ(w->spec.sample_rate, 16000u) << c.name;
    EXPECT_EQ(w->data, c.f.data) << c.name;
  }
}

TEST(WavRead, SamplesOfEachKind) {
  auto w = parse_wav(Fixture{.channels = 2, .data = le_i16({1, -1, 32767, -32768})}.bytes());
  ASSERT_TRUE(w);
  EXPECT_EQ(*samples_i16(*w), (std::vector<std::int16_t>{1, -1, 32767, -32768}));
  EXPECT_FALSE(samples_f32(*w));
  auto f = parse_wav(Fixture{.tag = 3, .bits = 32, .extensible = true, .data = le_f32({0.5f, -2.0f})}.bytes());
  ASSERT_TRUE(f);
  EXPECT_EQ(*samples_f32(*f), (std::vector<float>{0.5f, -2.0f}));
  EXPECT_FALSE(samples_i16(*f));
}

TEST(WavRead, BadFilesAreRefusedWithATextNeverACrash) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  Fixture lying{.data = le_i16({1, 2}), .declared = 1000};
  Fixture zero_rate{.rate = 0, .data = le_i16({1})};
  Fixture zero_channels{.channels = 0, .data = le_i16({1})};
  Fixture float16{.tag = 3, .bits = 16, .data = le_i16({1})};
  Fixture adpcm{.tag = 2, .data = le_i16({1})};
  std::string no_data = Fixture{}.bytes();
  no_data.resize(no_data.size() - 8);
  std::string bad_align = Fixture{.data = le_i16({1})}.bytes();
  bad_align[32] = 7;  // block align
  const Case cases[] = {
      {"empty", "", "not a RIFF/WAVE file"},
      {"text", "hello world, not audio", "not a RIFF/WAVE file"},
      {"zero sample rate", zero_rate.bytes(), "sample rate is 0"},
      {"zero channels", zero_channels.bytes(), "channel count is 0"},
      {"16-bit float", float16.bytes(), "unsupported float sample width 16 bits"},
      {"ADPCM", adpcm.bytes(), "unsupported format tag 0x0002"},
      {"no data chunk", no_data, "no data chunk"},
      {"block align", bad_align, "block align 7 does not match 1 channels of 16 bits"},
      {"data first", std::string("RIFF\0\0\0\0WAVEdata\0\0\0\0", 20), "data chunk before the fmt chunk"},
  };
  for (const auto& c : cases) {
    auto w = parse_wav(c.bytes);
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error(), c.error) << c.name;
  }
  // A header claiming more data than the file has parses; its samples do not read.
  auto w = parse_wav(lying.bytes());
  ASSERT_TRUE(w);
  EXPECT_EQ(samples_i16(*w).error(), "data chunk declares 1000 bytes but the file holds 4");
  auto half = parse_wav(Fixture{.data = "\x01\x02\x03"}.bytes());
  ASSERT_TRUE(half);
  EXPECT_EQ(samples_i16(*half).error(), "data ends inside a sample");
}

TEST(WavRead, FilesOnDisk) {
  gax_testing::TempDir dir;
  EXPECT_EQ(read_wav_file(dir / "missing.wav").error(), "No such file or directory");
  EXPECT_EQ(read_wav_file(dir.path()).error(), "not a regular file: " + dir.path().string());
  // A FIFO without a writer is refused, never waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  EXPECT_EQ(read_wav_file(dir / "fifo.wav").error(), "not a regular file: " + (dir / "fifo.wav").string());
  {
    std::ofstream(dir / "empty.wav");
  }
  EXPECT_EQ(read_wav_file(dir / "empty.wav").error(), "not a RIFF/WAVE file");
  {
    std::ofstream out(dir / "ok.wav", std::ios::binary);
    out << write_wav_i16({5, 6, 7, 8}, 8000, 2);
  }
  auto ok = read_wav_file(dir / "ok.wav");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->spec.sample_rate, 8000u);
  EXPECT_EQ(*samples_i16(*ok), (std::vector<std::int16_t>{5, 6, 7, 8}));
  // A 2 GB file (sparse, so the test writes almost nothing) is refused before it is read.
  const auto big = dir / "big.wav";
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, std::int64_t{2} << 30), 0);
  ::close(fd);
  EXPECT_EQ(read_wav_file(big).error(), "file is 2147483648 bytes, more than the 1073741824 bytes read");
}

}  // namespace
}  // namespace gax_voice
