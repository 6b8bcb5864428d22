// A file watch's look at its file: hashing streams the file in constant memory, close to the speed
// of reading it, and a look at a file whose size and times are unchanged reads nothing.
//   bench_file_watch [MiB]  ->  {"mib", "raw_read_s", "file_hash_s", "hash_vs_read", "unchanged_look_s",
//                                 "look_vs_hash", "peak_rss_mib"}
// The physical limit measured in the same run is a plain read() of the same (cached) file into one
// 64 KiB buffer; the hash's ratio to it is the price of hashing. The peak resident size after
// hashing a file larger than it shows that the file is never held in memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gax_sched/executor.hpp"

namespace {

template <class F>
double best_of(int rounds, F&& f) {
  double best = 1e99;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

std::uint64_t raw_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  static char buf[1 << 16];
  std::uint64_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<std::uint64_t>(n) + buf[0];
  ::close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 256;
  char dir_template[] = "/var/tmp/gax-bench-watch-XXXXXX";
  if (!::mkdtemp(dir_template)) return 1;
  const std::filesystem::path dir = dir_template, path = dir / "watched";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (long i = 0; i < mib; ++i)
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 1;
    ::close(fd);
    // Last changed an hour ago: a watch trusts the stamp of a file that has been still a while.
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  volatile std::uint64_t sink = 0;
  raw_read(path);  // into the page cache
  const double raw = best_of(5, [&] { sink = sink + raw_read(path); });
  const double hash = best_of(5, [&] { sink = sink + gax_sched::file_hash(path).value_or(0); });
  gax_sched::WatchedFile watched(path);
  watched.look();
  const int looks = 10000;
  const double look = best_of(5,
                              [&] {
                                for (int i = 0; i < looks; ++i) sink = sink + watched.look().value_or(0);
                              }) /
                      looks;
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::filesystem::remove_all(dir);
  std::printf(
      "{\"mib\":%ld,\"raw_read_s\":%.6f,\"file_hash_s\":%.6f,\"hash_vs_read\":%.2f,\"unchanged_look_s\":%.9f,"
      "\"look_vs_hash\":%.2e,\"peak_rss_mib\":%.1f,\"hashes\":%llu}\n",
      mib, raw, hash, hash / raw, look, look / hash, static_cast<double>(usage.ru_maxrss) / 1024.0,
      static_cast<unsigned long long>(watched.hashes()));
  return 0;
}
