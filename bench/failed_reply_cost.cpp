// What a failed reply's text costs, by the length of the service's message: a Graph error of 200
// bytes against one whose message is 60 KiB, with the call's bearer (a Graph access token's size)
// and refresh token as its secrets, through gax_http::failed_reply_text alone and end to end (a
// request to a loopback server answering 403, then the text). A field's cost follows what is shown
// of it; what the long message still costs more here is receiving and parsing its 60 KiB, which the
// tree before paid too (the whole call through the module, where the goal of at most 1.5 times the
// short failure is measured: bench/failed_graph_call.py). Beside it
// runs the tree before this reader (its redactor and field rule, kept below as they were: the whole
// field through every pass, then cut), on the same fields, for both lengths. Prints the ratios.
// Then the short failure whose bearer (2 KiB, 16 KiB) is not the one met before: 5 bearers taking
// turns (more than the forms cache holds) and a new one every call, against one bearer met
// before, through the reader alone and end to end: what preparing a bearer's forms costs a call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "best_of.hpp"
#include "gax_base/redact.hpp"
#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_json/reply.hpp"
#include "gax_testing/loopback_http.hpp"

namespace {

// ---- The tree before: its redactor and its field rule, as they were ----------------------------
namespace before {

bool redact_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool redact_b64url(char c) { return redact_alnum(c) || c == '-' || c == '_'; }
// Where a credential's text ends: white space, quotes, separators of a list or a query.
bool redact_stop(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' || c == '\'' ||
         c == ',' || c == ';' || c == ')' || c == ']' || c == '}' || c == '<' || c == '>' || c == '&' || c == '#' ||
         c == '`';
}

// Every occurrence of `what` in `text` replaced by kRedacted.
void replace_all(std::string& text, std::string_view what) {
  std::string out;
  std::size_t at = 0;
  bool any = false;
  for (auto hit = text.find(what); hit != std::string::npos; hit = text.find(what, at)) {
    out.append(text, at, hit - at).append(gax_base::kRedacted);
    at = hit + what.size();
    any = true;
  }
  if (!any) return;
  out.append(text, at);
  text = std::move(out);
}

// A pass over the text: at each position `take` may consume some bytes (returning how many, with
// what stands for them appended to `out`), else the byte is kept.
template <class Take>
std::string pass(const std::string& text, Take take) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t n = take(i, out); n > 0) {
      i += n;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

bool word_start(const std::string& t, std::size_t i) { return i == 0 || !(redact_alnum(t[i - 1]) || t[i - 1] == '_'); }

bool iequals_at(const std::string& t, std::size_t i, std::string_view word) {
  return t.size() >= i + word.size() && gax_base::ascii_iequals(std::string_view(t).substr(i, word.size()), word);
}

// "Bearer <token>" and "Basic <token>": the scheme and its blanks stay.
std::string redact_schemes(const std::string& t) {
  return pass(t, [&](std::size_t i, std::string& out) -> std::size_t {
    if (!word_start(t, i)) return 0;
    for (std::string_view scheme : {std::string_view("bearer"), std::string_view("basic")}) {
      if (!iequals_at(t, i, scheme)) continue;
      std::size_t j = i + scheme.size();
      if (j >= t.size() || (t[j] != ' ' && t[j] != '\t')) continue;
      while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
      std::size_t end = j;
      while (end < t.size() && !redact_stop(t[end])) ++end;
      if (end == j || iequals_at(t, j, gax_base::kRedacted)) continue;
      out.append(t, i, j - i).append(gax_base::kRedacted);
      return end - i;
    }
    return 0;
  });
}

// name=value of the query-style credentials; the name and its '=' stay.
std::string redact_query_values(const std::string& t) {
  static constexpr std::string_view kNames[] = {
      "access_token", "refresh_token", "id_token",       "client_secret",   "api_key",
      "api-key",      "apikey",        "x-goog-api-key", "x-amz-signature", "x-amz-security-token",
      "password",     "passwd",        "secret",         "signature",       "token",
      "key",          "sig",           "code_verifier",  "assertion"};
  return pass(t, [&](std::size_t i, std::string& out) -> std::size_t {
    if (!(i == 0 || !(redact_alnum(t[i - 1]) || t[i - 1] == '_' || t[i - 1] == '-'))) return 0;
    for (std::string_view name : kNames) {
      if (!iequals_at(t, i, name) || i + name.size() >= t.size() || t[i + name.size()] != '=') continue;
      const std::size_t j = i + name.size() + 1;
      std::size_t end = j;
      while (end < t.size() && !redact_stop(t[end])) ++end;
      if (end == j || iequals_at(t, j, gax_base::kRedacted)) return 0;
      out.append(t, i, j - i).append(gax_base::kRedacted);
      return end - i;
    }
    return 0;
  });
}

// scheme://user:password@host: the user information goes.
std::string redact_user_info(const std::string& t) {
  return pass(t, [&](std::size_t i, std::string& out) -> std::size_t {
    if (t.compare(i, 3, "://") != 0) return 0;
    std::size_t end = i + 3;
    while (end < t.size() && !redact_stop(t[end]) && t[end] != '/' && t[end] != '?') ++end;
    const auto at = std::string_view(t).substr(i + 3, end - i - 3).rfind('@');
    if (at == std::string_view::npos || at == 0) return 0;
    out.append("://").append(gax_base::kRedacted).append("@");
    return 3 + at + 1;
  });
}

std::size_t b64url_run(const std::string& t, std::size_t i) {
  std::size_t n = 0;
  while (i + n < t.size() && redact_b64url(t[i + n])) ++n;
  return n;
}

// A JWT: "eyJ" then base64url, '.', base64url, '.', and a signature that may be empty.
std::string redact_jwts(const std::string& t) {
  return pass(t, [&](std::size_t i, std::string& out) -> std::size_t {
    if (t.compare(i, 3, "eyJ") != 0 || (i > 0 && redact_b64url(t[i - 1]))) return 0;
    std::size_t p = i + b64url_run(t, i);
    if (p >= t.size() || t[p] != '.') return 0;
    const std::size_t second = b64url_run(t, p + 1);
    if (second == 0 || p + 1 + second >= t.size() || t[p + 1 + second] != '.') return 0;
    p += 1 + second + 1;
    p += b64url_run(t, p);
    out.append(gax_base::kRedacted);
    return p - i;
  });
}

// Tokens that announce themselves: the key prefixes of providers and hosts.
std::string redact_prefixed(const std::string& t) {
  static constexpr std::string_view kPrefixes[] = {
      "sk-",   "sk_",  "rk_",   "pk_live_",    "AIza",   "AKIA",  "ASIA",  "ghp_",  "gho_",
      "ghu_",  "ghs_", "ghr_",  "github_pat_", "glpat-", "xoxb-", "xoxp-", "xoxa-", "xoxr-",
      "xoxs-", "hf_",  "ya29.", "gsk_",        "tvly-",  "r8_",   "npm_"};
  constexpr std::size_t kLeast = 16;  // characters after the prefix (an AWS key id has 16)
  return pass(t, [&](std::size_t i, std::string& out) -> std::size_t {
    if (!word_start(t, i) || (i > 0 && t[i - 1] == '-')) return 0;
    for (std::string_view prefix : kPrefixes) {
      if (t.compare(i, prefix.size(), prefix) != 0) continue;
      std::size_t end = i + prefix.size();
      while (end < t.size() && (redact_b64url(t[end]) || t[end] == '.')) ++end;
      while (end > i + prefix.size() && t[end - 1] == '.') --end;  // a sentence's full stop
      if (end - i - prefix.size() < kLeast) return 0;
      out.append(gax_base::kRedacted);
      return end - i;
    }
    return 0;
  });
}

// A long random token: at least 32 characters of base64 (url-safe or not) that hold a digit and,
// between the separators ('-', '_', '+', '/'), a piece of 20 or more with a digit or
// a piece of 10 or more mixing digits with both cases. Model names ("Llama-4-Maverick-17B-128E-
// Instruct-FP8"), words and UUIDs (hex pieces of at most 12, one case) keep their text.
bool random_shaped(std::string_view run) {
  if (run.size() < 32) return false;
  bool digit = false;
  for (char c : run) digit = digit || (c >= '0' && c <= '9');
  if (!digit) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= run.size(); ++i) {
    if (i < run.size() && redact_alnum(run[i])) continue;
    const std::string_view piece = run.substr(start, i - start);
    start = i + 1;
    bool d = false, up = false, low = false;
    for (char c : piece) {
      d = d || (c >= '0' && c <= '9');
      up = up || (c >= 'A' && c <= 'Z');
      low = low || (c >= 'a' && c <= 'z');
    }
    if ((piece.size() >= 20 && d) || (piece.size() >= 10 && d && up && low)) return true;
  }
  return false;
}

std::string redact_random_runs(const std::string& t) {
  // Base64's '+' and '/' join a token's pieces; a path's slashes join words, which are not random.
  auto run_char = [](char c) { return redact_b64url(c) || c == '+' || c == '/'; };
  return pass(t, [&](std::size_t i, std::string& out) -> std::size_t {
    if (!run_char(t[i]) || (i > 0 && run_char(t[i - 1]))) return 0;
    std::size_t end = i;
    while (end < t.size() && run_char(t[end])) ++end;
    if (!random_shaped(std::string_view(t).substr(i, end - i))) return 0;
    while (end < t.size() && t[end] == '=') ++end;  // padding
    out.append(gax_base::kRedacted);
    return end - i;
  });
}

std::string secrets_out(std::string_view text, std::span<const std::string_view> secrets) {
  std::string out(text);
  std::vector<std::string_view> own;
  for (auto s : secrets)
    if (s.size() >= 4) own.push_back(s);
  std::sort(own.begin(), own.end(), [](auto a, auto b) { return a.size() > b.size(); });
  for (auto s : own) replace_all(out, s);
  return out;
}

std::string credentials_out(std::string_view text, std::span<const std::string_view> secrets) {
  std::string out = secrets_out(text, secrets);
  out = redact_schemes(out);
  out = redact_query_values(out);
  out = redact_user_info(out);
  out = redact_jwts(out);
  out = redact_prefixed(out);
  return redact_random_runs(out);
}

std::string shown_field(std::string_view raw, std::span<const std::string_view> secrets) {
  const std::string text = credentials_out(gax_base::utf8_lossy(raw), secrets);
  std::string flat;
  flat.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const char shown = u < 0x20 || u == 0x7F ? ' ' : c;
    if (shown == ' ' && (flat.empty() || flat.back() == ' ')) continue;
    flat.push_back(shown);
  }
  while (!flat.empty() && flat.back() == ' ') flat.pop_back();
  if (gax_base::chars_prefix_size(flat, gax_http::kMaxErrorField) >= flat.size()) return flat;
  flat.resize(gax_base::chars_prefix_size(flat, gax_http::kMaxErrorField - 1));
  flat += "\u2026";
  return flat;
}

}  // namespace before

// A Graph error: the tree before read its fields as this does, then showed each.
std::string before_text(std::string_view body, std::span<const std::string_view> secrets) {
  auto doc = gax_json::parse_peer(body);
  const gax_json::Value* error = gax_json::member(*doc, "error");
  std::string out = before::shown_field(*gax_json::string_at(gax_json::member(error, "code")), secrets);
  out += ": " + before::shown_field(*gax_json::string_at(gax_json::member(error, "message")), secrets);
  const gax_json::Value* inner = gax_json::member(error, "innerError");
  out +=
      " (request-id " + before::shown_field(*gax_json::string_at(gax_json::member(inner, "request-id")), secrets) + ")";
  return out;
}

std::string opaque(std::size_t n, unsigned seed) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out += kAlphabet[(seed >> 16) % 64];
  }
  return out;
}

struct Fixture {
  std::string bearer = "EwB" + opaque(1500, 7), refresh = "M.C5" + opaque(900, 11);
  std::vector<std::string_view> secrets{bearer, refresh};
  std::string small, large;
  static std::string body(std::string_view message) {
    return R"({"error":{"code":"ErrorAccessDenied","message":")" + std::string(message) +
           R"(","innerError":{"date":"2026-12-29T10:00:00","request-id":"5d7f2a1e-3b4c-4d5e-8f9a-0b1c2d3e4f5a"}}})";
  }
  Fixture() {
    const std::string sentence = "Access is denied. Check credentials and try again. ";
    small = body(sentence);
    std::string message;
    while (message.size() < 60 * 1024) message += sentence;
    large = body(message);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string ours(const std::string& body) {
  return gax_http::failed_reply_text(body, gax_http::ErrorShape::graph, fixture().secrets);
}
std::string theirs(const std::string& body) { return before_text(body, fixture().secrets); }

void BM_FailedReplySmall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ours(fixture().small));
}
BENCHMARK(BM_FailedReplySmall);

void BM_FailedReplyLarge(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ours(fixture().large));
}
BENCHMARK(BM_FailedReplyLarge);

void BM_TreeBeforeSmall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(theirs(fixture().small));
}
BENCHMARK(BM_TreeBeforeSmall);

void BM_TreeBeforeLarge(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(theirs(fixture().large));
}
BENCHMARK(BM_TreeBeforeLarge);

// The kinds of long message whose shown text shrinks as it is read, each about 60 KiB, beside the
// 200-byte one: one long credential-named value, marks only, runs that are each taken out, and the
// call's bearer echoed again and again.
struct Kinds {
  std::string long_value, marks, runs, echoes;
  Kinds() {
    const Fixture& f = fixture();
    long_value = Fixture::body("client_secret=" + opaque(60 * 1024, 3) + " was refused");
    std::string m, r, e;
    while (m.size() < 60 * 1024) m += "[redacted] Bearer [REDACTED] token=[redacted] ";
    marks = Fixture::body(m);
    const std::string jwt = "eyJ" + opaque(40, 5) + "." + opaque(80, 6) + "." + opaque(43, 8);
    while (r.size() < 60 * 1024) r += jwt + " ";
    runs = Fixture::body(r);
    while (e.size() < 60 * 1024) e += "Access token " + f.bearer + " is invalid. ";
    echoes = Fixture::body(e);
  }
};

// A failure whose message echoes the call's bearer (of 2 KiB and of 16 KiB) once or three times,
// against the same failure whose message does not.
struct Echo {
  std::string bearer;
  std::vector<std::string_view> secrets;
  std::string plain, once, thrice;
  explicit Echo(std::size_t size) : bearer("EwB" + opaque(size - 3, static_cast<unsigned>(size))) {
    secrets = {bearer};
    const std::string sentence = "Access is denied. Check credentials and try again. ";
    plain = Fixture::body(sentence + sentence);
    once = Fixture::body(sentence + "The token " + bearer + " is not valid. " + sentence);
    thrice = Fixture::body(sentence + "The token " + bearer + ", " + bearer + " and " + bearer + " is not valid. " +
                           sentence);
  }
  std::string text(const std::string& body) const {
    return gax_http::failed_reply_text(body, gax_http::ErrorShape::graph, secrets);
  }
};

// The same 200-byte failure as Echo's plain one, its bearer another at each call: several
// bearers taking turns (more than the forms cache holds), or a new one every call (the first
// bytes made new; what follows them stays, so that making it costs the call nothing).
struct Rotation {
  std::vector<std::string> bearers;
  bool new_each_call;
  std::string plain;
  std::size_t calls = 0;
  // `turns` bearers taking turns; none: a new one every call.
  Rotation(std::size_t size, std::size_t turns) : new_each_call(turns == 0) {
    for (std::size_t k = 0; k < std::max<std::size_t>(turns, 1); ++k)
      bearers.push_back("EwB" + opaque(size - 3, static_cast<unsigned>(size + 101 * k)));
    const std::string sentence = "Access is denied. Check credentials and try again. ";
    plain = Fixture::body(sentence + sentence);
  }
  std::string text(const std::string& body) {
    std::string& bearer = bearers[calls++ % bearers.size()];
    if (new_each_call) {
      static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
      for (std::size_t n = calls, at = 3; at < 11; ++at, n /= 64) bearer[at] = kDigits[n % 64];
    }
    const std::string_view secrets[] = {bearer};
    return gax_http::failed_reply_text(body, gax_http::ErrorShape::graph, secrets);
  }
};

// A failed call end to end: the request, the 403 reply read whole, its text.
struct Loopback {
  std::atomic<const std::string*> kind{nullptr};  // what "/kind" answers
  gax_testing::LoopbackHttpServer server{[this](const gax_testing::HttpRequest& r) {
    return gax_testing::HttpReply::text(403,
                                        r.path == "/large"  ? fixture().large
                                        : r.path == "/kind" ? *kind.load()
                                                            : fixture().small,
                                        "application/json");
  }};
  std::shared_ptr<gax_http::Client> client = gax_http::make_client().value();
  template <class Text>
  std::string call(const char* path, Text text, const std::string* body = nullptr) {
    kind = body;
    gax_http::Request rq;
    rq.url = server.url(path);
    auto r = client->perform(rq);
    return r ? text(r->body) : r.error().message;
  }
};

// Best of several rounds, in microseconds per call.
template <class F>
double best_us(F f, int calls) {
  return best_per_call<std::micro>(f, calls);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Fixture& f = fixture();
  const double small = best_us([&] { return ours(f.small); }, 2000);
  const double large = best_us([&] { return ours(f.large); }, 200);
  const double small_before = best_us([&] { return theirs(f.small); }, 2000);
  const double large_before = best_us([&] { return theirs(f.large); }, 50);
  std::printf("failed reply, 200-byte message: %9.2f us; tree before %9.2f us; ratio ours / before %5.2f\n", small,
              small_before, small / small_before);
  std::printf("failed reply, 60 KiB message:   %9.2f us; tree before %9.2f us; ratio ours / before %5.2f\n", large,
              large_before, large / large_before);
  std::printf("60 KiB / 200-byte message, the reader alone: ours %5.2f; tree before %5.2f\n", large / small,
              large_before / small_before);
  // Each kind of long message against the 200-byte one.
  const Kinds kinds;
  const struct {
    const char* what;
    const std::string* body;
  } long_kinds[] = {{"of words", &f.large},
                    {"of one long named value", &kinds.long_value},
                    {"of marks only", &kinds.marks},
                    {"of runs each taken out", &kinds.runs},
                    {"echoing the call's bearer", &kinds.echoes}};
  for (const auto& k : long_kinds) {
    const double t = best_us([&] { return ours(*k.body); }, 200);
    std::printf("failed reply, 60 KiB message %-26s %9.2f us; over the 200-byte one %5.2f\n", k.what, t, t / small);
  }
  // A bearer echoed in the message, against the same failure whose message does not.
  for (std::size_t size : {std::size_t{2048}, std::size_t{16384}}) {
    const Echo echo(size);
    const double plain = best_us([&] { return echo.text(echo.plain); }, 2000);
    const double once = best_us([&] { return echo.text(echo.once); }, 2000);
    const double thrice = best_us([&] { return echo.text(echo.thrice); }, 1000);
    std::printf("a %2zu KiB bearer: no echo %7.2f us, echoed once %7.2f us (%4.2f), three times %7.2f us (%4.2f)\n",
                size / 1024, plain, once, once / plain, thrice, thrice / plain);
  }
  // A failure whose bearer is not the one met before: 5 taking turns (one more than the forms
  // cache holds), or a new one every call, against the same failure with one bearer.
  const auto rotations = [](const char* where, auto cost) {
    for (std::size_t size : {std::size_t{2048}, std::size_t{16384}}) {
      Rotation one(size, 1), turns(size, 5), fresh(size, 0);
      // The one bearer met call after call, as a process using it long reads it.
      for (int k = 0; k < 5000; ++k) benchmark::DoNotOptimize(one.text(one.plain));
      const int calls = size > 4096 ? 100 : 400;
      const double met = cost(one, calls), five = cost(turns, calls), each = cost(fresh, calls);
      std::printf(
          "%s, a %2zu KiB bearer: met %8.2f us; 5 taking turns %8.2f us (%5.2f); new every call %8.2f us (%5.2f)\n",
          where, size / 1024, met, five, five / met, each, each / met);
    }
  };
  rotations("reader alone", [](Rotation& r, int calls) { return best_us([&] { return r.text(r.plain); }, calls); });
  // A 16 KiB bearer's forms: prepared on first use, then found again for every later reply.
  {
    const std::string bearer = "EwB" + opaque(16 * 1024, 99);
    const std::string_view secrets[] = {bearer};
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(gax_base::SecretForms(secrets));
    const double first = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    const double again = best_us([&] { return gax_base::SecretForms(secrets); }, 2000);
    std::printf("a 16 KiB bearer's forms: first %7.2f us, again %7.2f us\n", first, again);
  }
  Loopback loop;
  const double e_small = best_us([&] { return loop.call("/small", ours); }, 500);
  const double e_large = best_us([&] { return loop.call("/large", ours); }, 200);
  const double e_small_before = best_us([&] { return loop.call("/small", theirs); }, 500);
  const double e_large_before = best_us([&] { return loop.call("/large", theirs); }, 50);
  std::printf("failed call end to end, 200-byte message: %9.2f us; tree before %9.2f us; ratio ours / before %5.2f\n",
              e_small, e_small_before, e_small / e_small_before);
  std::printf("failed call end to end, 60 KiB message:   %9.2f us; tree before %9.2f us; ratio ours / before %5.2f\n",
              e_large, e_large_before, e_large / e_large_before);
  std::printf("60 KiB / 200-byte message, end to end: ours %5.2f; tree before %5.2f\n", e_large / e_small,
              e_large_before / e_small_before);
  for (std::size_t size : {std::size_t{2048}, std::size_t{16384}}) {
    const Echo echo(size);
    const auto text = [&](const std::string& body) { return echo.text(body); };
    const double plain = best_us([&] { return loop.call("/kind", text, &echo.plain); }, 300);
    const double once = best_us([&] { return loop.call("/kind", text, &echo.once); }, 300);
    const double thrice = best_us([&] { return loop.call("/kind", text, &echo.thrice); }, 200);
    std::printf(
        "end to end, a %2zu KiB bearer: no echo %7.2f us, echoed once %7.2f us (%4.2f), three times %7.2f us "
        "(%4.2f)\n",
        size / 1024, plain, once, once / plain, thrice, thrice / plain);
  }
  rotations("end to end", [&](Rotation& r, int calls) {
    const auto text = [&](const std::string& body) { return r.text(body); };
    return best_us([&] { return loop.call("/kind", text, &r.plain); }, calls);
  });
  for (const auto& k : long_kinds) {
    const double t = best_us([&] { return loop.call(k.body == &f.large ? "/large" : "/kind", ours, k.body); }, 100);
    std::printf("failed call end to end, 60 KiB message %-26s %9.2f us; over the 200-byte one %5.2f\n", k.what, t,
                t / e_small);
  }
  return 0;
}
