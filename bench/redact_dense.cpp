// What redact_credentials costs over a whole text dense with credential spellings, against a text of
// ordinary words of the same length: names in every spelling ("aws_secret_access_key = …",
// "PassWord: …", "x-api-key: …"), each with a credential or an ordinary word after it; short
// identifiers after a key's name ("key: gpt-4o-mini", "token: qwen3-235b-a22b"); and the rarer
// spellings (a password holding signs, a comma-joined Set-Cookie list, an authorization code in a
// redirect, a PEM block, an AWS key pair, the newer key prefixes, type names and lock tokens after
// a mark). Each at about 400 bytes and at 60 KiB. Prints each kind's time per call (wall and CPU)
// and its ratio over the ordinary text.
//
// With --instructions, each kind is run a fixed number of times between callgrind's client
// requests instead, one dump per kind ("<kind>/<size>"), for bench/redact_dense_compare.py to count
// under `valgrind --tool=callgrind` against another tree's build of this file: instructions are what
// callgrind counts steadily where wall time is shared with other work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/redact.hpp"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(what) static_cast<void>(what)
#endif

namespace {

// A run of base64url-like characters, the same for the same seed.
std::string opaque(std::size_t n, unsigned seed) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  unsigned x = seed * 2654435761u + 1;
  for (std::size_t k = 0; k < n; ++k) {
    x = x * 1103515245u + 12345u;
    out.push_back(kChars[(x >> 16) % 62]);
  }
  return out;
}

// The lines of a kind, repeated until the text is at least `size` bytes.
std::string repeated(const std::vector<std::string>& lines, std::size_t size) {
  std::string out;
  while (out.size() < size)
    for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> name_lines() {
  // The spellings a validation error names a field by, mostly with the words it says of it, some
  // with a credential.
  return {
      "aws_secret_access_key = expired",
      "PassWord: expired",
      "aws_secret_access_key =required",
      "PASSWORD: required",
      "AWS_SECRET_ACCESS_KEY= missing",
      "passWord=expired",
      "pass_word : invalid",
      "PassPhrase=required",
      "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
      "PassWord: hunter2",
      "clientSecret : revoked",
      "x-api-key: missing",
  };
}

std::vector<std::string> identifier_lines() {
  return {
      "key: gpt-4o-mini",
      "model key: claude-3-5-haiku-20241022",
      "signature: HS256",
      "token: qwen3-235b-a22b",
      "key: mixtral-8x7b-32768",
      "api_key: llama3.1:8b",
      "sort key: createdDateTime",
      "key: MicrosoftGraphUserProfilePhotoAttachment",
      "model key: qwen2.5:7b-instruct-q4_K_M",
      "signature: RS256",
      "key: gemini-2.0-flash-exp",
      "key: Llama-4-Maverick-17B-128E-Instruct-FP8",
  };
}

std::vector<std::string> rare_lines() {
  const std::string key = opaque(32, 3);
  return {
      "password: pass;word1 was rejected",
      "Set-Cookie: id=" + opaque(24, 4) + "; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT, session=" + key +
          "; HttpOnly",
      "GET /cb?state=af0ifjsldkj&code=" + opaque(22, 5) + " failed",
      "-----BEGIN PRIVATE KEY-----\n" + opaque(64, 6) + "\n" + opaque(40, 7) + "\n-----END PRIVATE KEY-----",
      "AKIAIOSFODNN7EXAMPLE wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
      "key xai-" + key + " refused; nvapi-" + key,
      "token: 'System.IdentityModel.Tokens.Jwt.JwtSecurityToken' is not valid",
      "Lock token: opaquelocktoken:e71d4fae-5dec-22d6-fea5-00a0c91e6be4",
      "The plan 'Basic B1' does not allow this; git clone ssh://git@github.com/acme/tools.git",
  };
}

std::vector<std::string> ordinary_lines() {
  return {
      "Access is denied. Check credentials and try again.",
      "The request was throttled; retry after 30 seconds (request id 5d7f2a1e-3b4c-4d5e-8f9a-0b1c2d3e4f5a).",
      "This model's maximum context length is 128000 tokens; your messages resulted in 130503 tokens.",
      "The deployment for this resource does not exist.",
  };
}

struct Kind {
  const char* name;
  std::vector<std::string> lines;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"ordinary", ordinary_lines()},
      {"names", name_lines()},
      {"identifiers", identifier_lines()},
      {"rare spellings", rare_lines()},
  };
  return k;
}

constexpr std::size_t kSmall = 400, kLarge = 60 * 1024;

struct Texts {
  std::vector<std::string> small, large;
  Texts() {
    for (const Kind& k : kinds()) {
      small.push_back(repeated(k.lines, kSmall));
      large.push_back(repeated(k.lines, kLarge));
    }
  }
};

const Texts& texts() {
  static const Texts t;
  return t;
}

void BM_Redact(benchmark::State& state) {
  const auto& all = state.range(1) == 0 ? texts().small : texts().large;
  const std::string& text = all[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(gax_base::redact_credentials(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Redact)->ArgsProduct({{0, 1, 2, 3}, {0, 1}});

double seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The best of several rounds, per call, in microseconds: wall and CPU.
struct Cost {
  double wall = 1e300, cpu = 1e300;
};
Cost best_cost(const std::string& text, int calls) {
  Cost c;
  for (int round = 0; round < 9; ++round) {
    const double w0 = seconds(CLOCK_MONOTONIC), c0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(gax_base::redact_credentials(text));
    const double w1 = seconds(CLOCK_MONOTONIC), c1 = seconds(CLOCK_PROCESS_CPUTIME_ID);
    c.wall = std::min(c.wall, (w1 - w0) * 1e6 / calls);
    c.cpu = std::min(c.cpu, (c1 - c0) * 1e6 / calls);
  }
  return c;
}

// Each kind at each size between callgrind's client requests: a dump per kind.
void count_instructions() {
  for (int large = 0; large < 2; ++large) {
    const auto& all = large ? texts().large : texts().small;
    const int calls = large ? 20 : 2000;
    for (std::size_t k = 0; k < kinds().size(); ++k) {
      benchmark::DoNotOptimize(gax_base::redact_credentials(all[k]));  // first-use costs out of the count
      const std::string label =
          std::string(kinds()[k].name) + "/" + std::to_string(all[k].size()) + " B/" + std::to_string(calls) + " calls";
      CALLGRIND_ZERO_STATS;
      for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(gax_base::redact_credentials(all[k]));
      CALLGRIND_DUMP_STATS_AT(label.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int a = 1; a < argc; ++a)
    if (std::string_view(argv[a]) == "--instructions") {
      count_instructions();
      return 0;
    }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int large = 0; large < 2; ++large) {
    const auto& all = large ? texts().large : texts().small;
    const int calls = large ? 40 : 4000;
    const Cost ordinary = best_cost(all[0], calls);
    for (std::size_t k = 0; k < kinds().size(); ++k) {
      const Cost c = k == 0 ? ordinary : best_cost(all[k], calls);
      std::printf("%-15s %6zu B: %9.2f us wall, %9.2f us CPU; over ordinary words %5.2f wall, %5.2f CPU\n",
                  kinds()[k].name, all[k].size(), c.wall, c.cpu, c.wall / ordinary.wall, c.cpu / ordinary.cpu);
    }
  }
  return 0;
}
