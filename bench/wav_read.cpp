// Reading long WAV recordings whose samples come after 100 KB of metadata (a LIST chunk), 48 kHz
// stereo 32-bit float, as the voice components read them: a recording declared longer than the
// 30 minutes taken is refused from its headers; one that is taken is read into its samples. Beside
// each, the limit: one pread of the data chunk's bytes into a buffer of their size, the least any
// reader holds. Printed: the best time of three rounds and the peak resident memory of each (the
// process's high-water mark, reset before each step), and their ratios to the limit.
//
// The files are sparse (the disk holds only their headers), so the reads measure the reader, not
// the disk. GAX_BENCH_DIR names where they go (default: the current directory).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gax_voice/wav.hpp"

namespace {

void put16(std::string& o, std::uint16_t v) {
  o.push_back(static_cast<char>(v & 0xFF));
  o.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& o, std::uint32_t v) {
  put16(o, static_cast<std::uint16_t>(v));
  put16(o, static_cast<std::uint16_t>(v >> 16));
}

// The chunks before the samples: RIFF header, 100 KB of LIST, the float format, the data header.
std::string head(std::uint32_t data_bytes) {
  std::string o = "RIFF";
  put32(o, 0);
  o += "WAVELIST";
  put32(o, 100'000);
  o += std::string(100'000, 'm');
  o += "fmt ";
  put32(o, 16);
  put16(o, 3);
  put16(o, 2);
  put32(o, 48000);
  put32(o, 48000 * 8);
  put16(o, 8);
  put16(o, 32);
  o += "data";
  put32(o, data_bytes);
  return o;
}

bool write_sparse(const std::filesystem::path& path, std::uint32_t data_bytes) {
  const std::string h = head(data_bytes);
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, h.data(), h.size()) == static_cast<ssize_t>(h.size()) &&
                  ::ftruncate(fd, static_cast<off_t>(h.size() + data_bytes)) == 0;
  ::close(fd);
  return ok;
}

// The peak resident memory since the last reset, in MiB.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}
double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Step {
  double seconds = 0, peak_mb = 0;
};

template <class F>
Step measure(F&& f) {
  reset_peak();
  const double before = resident_mb();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return {seconds_since(t0), peak_mb() - before};
}

// The least a reader of the samples holds: the data chunk's bytes, read in one go.
Step limit(const std::filesystem::path& path, std::uint32_t data_bytes) {
  return measure([&] {
    std::vector<float> samples(data_bytes / 4);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t got = 0;
    const auto offset = static_cast<off_t>(head(data_bytes).size());
    while (fd >= 0 && got < data_bytes) {
      const ssize_t n = ::pread(fd, reinterpret_cast<char*>(samples.data()) + got, data_bytes - got,
                                offset + static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    if (got != data_bytes) std::fprintf(stderr, "limit: read %zu of %u bytes\n", got, data_bytes);
  });
}

}  // namespace

int main() {
  const char* base = std::getenv("GAX_BENCH_DIR");
  std::string tmpl = (std::filesystem::path(base ? base : ".") / ".bench-wav-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  struct File {
    const char* name;
    std::uint32_t minutes;
  } files[] = {{"31 min, refused (30 min taken)", 31}, {"20 min, taken", 20}};
  int status = 0;
  for (const auto& f : files) {
    const std::uint32_t data_bytes = f.minutes * 60 * 48000 * 8;
    const auto path = dir / "long.wav";
    if (!write_sparse(path, data_bytes)) {
      std::perror("write wav");
      status = 1;
      break;
    }
    std::size_t samples = 0;
    std::string error;
    // Taking turns, three rounds, the best time of each (the machine may be busy).
    Step reader{1e9, 0}, floor{1e9, 0};
    for (int round = 0; round < 3; ++round) {
      const Step r = measure([&] {
        auto wav = gax_voice::open_wav_file(path, 30 * 60);
        if (!wav) {
          error = wav.error();
          return;
        }
        auto floats = gax_voice::samples_f32(*wav);
        if (!floats) {
          error = floats.error();
          return;
        }
        samples = floats->size();
      });
      const Step l = limit(path, data_bytes);
      reader = {std::min(reader.seconds, r.seconds), std::max(reader.peak_mb, r.peak_mb)};
      floor = {std::min(floor.seconds, l.seconds), std::max(floor.peak_mb, l.peak_mb)};
    }
    std::printf("%s: %.0f MB of samples after 100 KB of metadata\n", f.name, data_bytes / 1e6);
    std::printf("  reader: %.3f s, peak %.0f MiB (%s)\n", reader.seconds, reader.peak_mb,
                error.empty() ? (std::to_string(samples) + " samples").c_str() : error.c_str());
    std::printf("  limit (one pread into the samples): %.3f s, peak %.0f MiB\n", floor.seconds, floor.peak_mb);
    std::printf("  ratio reader/limit: time %.2f, peak %.3f\n", reader.seconds / floor.seconds,
                reader.peak_mb / floor.peak_mb);
  }
  std::filesystem::remove_all(dir);
  return status;
}
