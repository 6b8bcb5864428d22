#include "gax_voice/wav.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <stop_token>

#include "gax_testing/alloc_peak.hpp"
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
  std::optional<std::uint32_t> declared;     // the data chunk's stated size, when it lies
  std::string extra_chunk;                   // an odd-sized chunk before the data
  std::optional<std::uint32_t> second_rate;  // a second fmt chunk, alike but for this rate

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
    if (second_rate) {
      std::string again = fmt;
      for (int i = 0; i < 4; ++i) again[4 + i] = static_cast<char>((*second_rate >> (8 * i)) & 0xFF);
      o += "fmt ";
      put32(o, static_cast<std::uint32_t>(again.size()));
      o += again;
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
      {"extensible float",
       {.tag = 3, .bits = 32, .extensible = true, .data = le_f32({0.25f})},
       1,
       32,
       SampleFormat::floating},
      {"extensible 16 stereo",
       {.channels = 2, .extensible = true, .data = le_i16({7, 8})},
       2,
       16,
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
  Fixture all_ones_rate{.rate = 0xFFFFFFFF, .data = le_i16({1})};
  Fixture past_max_rate{.rate = kMaxSampleRate + 1, .data = le_i16({1})};
  Fixture conflicting_fmt{.data = le_i16({1}), .second_rate = 8000};
  Fixture repeated_fmt{.data = le_i16({1}), .second_rate = 16000};
  Fixture fmt_after_list{.data = le_i16({1}), .extra_chunk = "abc", .second_rate = 8000};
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
      {"zero sample rate", zero_rate.bytes(), "sample rate 0 Hz is outside the accepted 1 to 1000000 Hz"},
      {"all-ones sample rate", all_ones_rate.bytes(),
       "sample rate 4294967295 Hz is outside the accepted 1 to 1000000 Hz"},
      {"rate past a megahertz", past_max_rate.bytes(),
       "sample rate 1000001 Hz is outside the accepted 1 to 1000000 Hz"},
      {"two fmt chunks that differ", conflicting_fmt.bytes(),
       "a second fmt chunk at byte 36: the format is stated twice"},
      {"the same fmt chunk twice", repeated_fmt.bytes(), "a second fmt chunk at byte 36: the format is stated twice"},
      {"a second fmt chunk past another chunk", fmt_after_list.bytes(),
       "a second fmt chunk at byte 48: the format is stated twice"},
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
  // The rates at the ends of the accepted range read.
  for (const std::uint32_t rate : {kMinSampleRate, kMaxSampleRate}) {
    auto w = parse_wav(Fixture{.rate = rate, .data = le_i16({1})}.bytes());
    ASSERT_TRUE(w) << rate << ": " << w.error();
    EXPECT_EQ(w->spec.sample_rate, rate);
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
  EXPECT_EQ(open_wav_file(dir / "missing.wav").error(), "No such file or directory");
  EXPECT_EQ(open_wav_file(dir.path()).error(), "not a regular file: " + dir.path().string());
  // A FIFO without a writer is refused, never waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  EXPECT_EQ(open_wav_file(dir / "fifo.wav").error(), "not a regular file: " + (dir / "fifo.wav").string());
  { std::ofstream(dir / "empty.wav"); }
  EXPECT_EQ(open_wav_file(dir / "empty.wav").error(), "not a RIFF/WAVE file");
  {
    std::ofstream out(dir / "ok.wav", std::ios::binary);
    out << write_wav_i16({5, 6, 7, 8}, 8000, 2);
  }
  auto ok = open_wav_file(dir / "ok.wav");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->spec().sample_rate, 8000u);
  EXPECT_EQ(*samples_i16(*ok), (std::vector<std::int16_t>{5, 6, 7, 8}));
  // A 2 GB file (sparse, so the test writes almost nothing) is refused before it is read.
  const auto big = dir / "big.wav";
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, std::int64_t{2} << 30), 0);
  ::close(fd);
  EXPECT_EQ(open_wav_file(big).error(), "file is 2147483648 bytes, more than the 1073741824 bytes read");
}

// A file on disk of `head` (the chunks before the data's bytes) followed by `data_bytes` bytes that
// are never written: the file is sparse, so a recording of an hour costs the disk nothing.
void write_sparse(const std::filesystem::path& path, const std::string& head, std::uint64_t data_bytes) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(head.size() + data_bytes)), 0);
  ::close(fd);
}

// The chunks of a 48 kHz stereo float file up to its data's bytes: a metadata chunk of
// `list_bytes` first (more than the reader's header window), then the format and the data header.
std::string float_head(std::uint32_t list_bytes, std::uint32_t data_bytes) {
  std::string head = Fixture{.tag = 3, .channels = 2, .bits = 32, .rate = 48000}.bytes();
  head.resize(head.size() - 8);  // without the (empty) data chunk
  std::string list = "LIST";
  put32(list, list_bytes);
  list += std::string(list_bytes, 'm');
  if (list_bytes % 2) list.push_back('\0');  // chunks are padded to even sizes
  head.insert(12, list);
  head += "data";
  put32(head, data_bytes);
  return head;
}

// Long metadata before the samples is skipped, not read: a recording declared too long is refused
// from its headers, and one that is taken costs the memory of its samples once.
TEST(WavFiles, TheChunksAreWalkedByTheirHeadersAndTheSamplesReadOnce) {
  gax_testing::TempDir dir;
  // 31 minutes of 48 kHz stereo float: 714 MB declared, behind 100 KB of metadata.
  const std::uint32_t long_bytes = 31u * 60 * 48000 * 2 * 4;
  write_sparse(dir / "long.wav", float_head(100 * 1000, long_bytes), long_bytes);
  std::optional<std::expected<WavFile, std::string>> refused;
  const auto refused_peak = gax_testing::peak_bytes_of([&] { refused = open_wav_file(dir / "long.wav", 30 * 60); });
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), "the header declares 1860.0 seconds of audio, more than 1800");
  EXPECT_LT(refused_peak, std::size_t{64} << 10);

  // Taken: the walk holds a few KiB, the samples their own size and no copy of the file's bytes.
  const std::uint32_t data_bytes = 48u << 20;
  write_sparse(dir / "taken.wav", float_head(100 * 1000 + 1, data_bytes), data_bytes);
  std::optional<std::expected<WavFile, std::string>> opened;
  const auto open_peak = gax_testing::peak_bytes_of([&] { opened = open_wav_file(dir / "taken.wav", 30 * 60); });
  ASSERT_TRUE(*opened) << (*opened).error();
  EXPECT_LT(open_peak, std::size_t{64} << 10);
  const WavFile& wav = **opened;
  EXPECT_EQ(wav.declared_bytes(), data_bytes);
  EXPECT_EQ(wav.present_bytes(), data_bytes);
  std::optional<std::expected<std::vector<float>, std::string>> floats;
  const auto read_peak = gax_testing::peak_bytes_of([&] { floats = samples_f32(wav); });
  ASSERT_TRUE(*floats) << (*floats).error();
  EXPECT_EQ((*floats)->size(), data_bytes / 4);
  EXPECT_LT(read_peak, data_bytes + (std::size_t{1} << 20));
  // Taken a piece at a time, the samples cost a piece.
  std::size_t seen = 0;
  const auto piece_peak = gax_testing::peak_bytes_of(
      [&] { ASSERT_TRUE(for_each_f32(wav, [&](std::span<const float> piece) { seen += piece.size(); })); });
  EXPECT_EQ(seen, data_bytes / 4);
  EXPECT_LT(piece_peak, std::size_t{2} << 20);
  // A data chunk the file holds only part of is refused before a sample is read.
  write_sparse(dir / "cut.wav", float_head(100 * 1000, data_bytes), data_bytes / 2);
  auto cut = open_wav_file(dir / "cut.wav");
  ASSERT_TRUE(cut) << cut.error();
  std::optional<std::expected<std::vector<float>, std::string>> short_read;
  const auto short_peak = gax_testing::peak_bytes_of([&] { short_read = samples_f32(*cut); });
  ASSERT_FALSE(*short_read);
  EXPECT_EQ((*short_read).error(), "data chunk declares 50331648 bytes but the file holds 25165824");
  EXPECT_LT(short_peak, std::size_t{64} << 10);
}

// The file's reader and the reader of bytes in memory agree on every layout, and the samples read
// from the file in pieces are the bytes of the data chunk.
TEST(WavFiles, TheFileReaderAgreesWithTheReaderOfBytes) {
  gax_testing::TempDir dir;
  std::string odd_frames;  // 3 channels of 24 bits: pieces must still end on frames
  for (int i = 0; i < 3 * 300000; ++i) odd_frames += std::string("\x01\x02") + static_cast<char>(i % 251);
  // Many small chunks before the data: read a window at a time.
  std::string small_chunks;
  for (int i = 0; i < 5000; ++i) small_chunks += std::string("junk\x01\0\0\0x\0", 10);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"plain", Fixture{.data = le_i16({1, -2, 3})}.bytes()},
      {"odd chunk before", Fixture{.data = le_i16({9}), .extra_chunk = "abc"}.bytes()},
      {"long metadata before", Fixture{.data = le_i16({4, 5}), .extra_chunk = std::string(70000, 'z')}.bytes()},
      {"three channels of 24 bits", Fixture{.channels = 3, .bits = 24, .data = odd_frames}.bytes()},
      {"lying length", Fixture{.data = le_i16({1, 2}), .declared = 1000}.bytes()},
      {"extensible", Fixture{.tag = 3, .bits = 32, .extensible = true, .data = le_f32({0.25f})}.bytes()},
      {"no data chunk", Fixture{}.bytes().substr(0, 36)},
      {"truncated metadata", Fixture{.extra_chunk = std::string(9000, 'q')}.bytes().substr(0, 5000)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "case.wav";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    auto in_memory = parse_wav(c.bytes);
    auto file = open_wav_file(path);
    ASSERT_EQ(static_cast<bool>(in_memory), static_cast<bool>(file));
    if (!file) {
      EXPECT_EQ(file.error(), in_memory.error());
      continue;
    }
    EXPECT_EQ(file->declared_bytes(), in_memory->declared_bytes);
    EXPECT_EQ(file->present_bytes(), in_memory->data.size());
    std::string pieces;
    const std::size_t frame = std::size_t{file->spec().channels} * (file->spec().bits_per_sample / 8u);
    bool whole_frames = true;  // every piece but the last
    ASSERT_TRUE(file->read_data([&](std::string_view piece) {
      pieces += piece;
      whole_frames = whole_frames && (pieces.size() == file->present_bytes() || piece.size() % frame == 0);
    }));
    EXPECT_TRUE(whole_frames);
    EXPECT_EQ(pieces, in_memory->data);
    auto ints = samples_i16(*file);
    auto ints_in_memory = samples_i16(*in_memory);
    ASSERT_EQ(static_cast<bool>(ints), static_cast<bool>(ints_in_memory));
    if (ints) {
      EXPECT_EQ(*ints, *ints_in_memory);
    } else {
      EXPECT_EQ(ints.error(), ints_in_memory.error());
    }
  }
  // Chunks a few bytes long each, thousands of them, before the data.
  std::string many = Fixture{.data = le_i16({7})}.bytes();
  many.insert(36, small_chunks);
  std::ofstream(dir / "many.wav", std::ios::binary | std::ios::trunc) << many;
  auto file = open_wav_file(dir / "many.wav");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*samples_i16(*file), (std::vector<std::int16_t>{7}));
}

TEST(WavFiles, AStopRequestEndsTheWalkAndTheRead) {
  gax_testing::TempDir dir;
  std::ofstream(dir / "f.wav", std::ios::binary) << Fixture{.data = std::string(1 << 20, '\x01')}.bytes();
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(open_wav_file(dir / "f.wav", std::nullopt, stopped.get_token()).error(),
            "read stopped: " + (dir / "f.wav").string());
  std::stop_source later;
  auto file = open_wav_file(dir / "f.wav", std::nullopt, later.get_token());
  ASSERT_TRUE(file) << file.error();
  later.request_stop();
  EXPECT_EQ(samples_i16(*file).error(), "read stopped: " + (dir / "f.wav").string());
  // A file cut short after its chunks were walked fails its read with a text.
  std::stop_source never;
  auto shrinking = open_wav_file(dir / "f.wav", std::nullopt, never.get_token());
  ASSERT_TRUE(shrinking);
  std::filesystem::resize_file(dir / "f.wav", 1000);
  EXPECT_EQ(samples_i16(*shrinking).error(), "the file ends at byte 1000, inside its data chunk");
}

}  // namespace
}  // namespace gax_voice
