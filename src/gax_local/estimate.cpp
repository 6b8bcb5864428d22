#include "gax_local/estimate.hpp"

#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "gax_base/unicode.hpp"

namespace gax_local {

namespace fs = std::filesystem;
using u128 = unsigned __int128;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

u128 sat_mul(u128 a, u128 b) {
  if (a == 0 || b == 0) return 0;
  const u128 max = ~u128(0);
  if (a > max / b) return max;
  return a * b;
}

std::uint64_t mb_ceil_128(u128 bytes) {
  const u128 mb = bytes / 1048576 + (bytes % 1048576 ? 1 : 0);
  return mb > kMax ? kMax : static_cast<std::uint64_t>(mb);
}

std::uint64_t sat_cast(double v) {
  if (!(v > 0)) return 0;  // negative or NaN
  if (v >= 18446744073709551615.0) return kMax;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t mb_from_bytes(std::uint64_t bytes) { return bytes / 1048576 + (bytes % 1048576 ? 1 : 0); }

std::optional<float> parse_parameter_billions(std::string_view text) {
  text = gax_base::trim_white_space(text);
  std::size_t i = 0;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  const auto number = text.substr(0, i);
  if (number.empty() || std::count(number.begin(), number.end(), '.') > 1 || number == ".") return std::nullopt;
  float v = 0;
  try {
    v = std::stof(std::string(number));
  } catch (...) {
    return std::nullopt;
  }
  auto rest = text.substr(i);
  while (!rest.empty() && gax_base::starts_with_white_space(rest)) rest = gax_base::trim_white_space(rest);
  if (!rest.empty() && (rest.front() == 'm' || rest.front() == 'M')) v = v / 1000.0f;
  return v;
}

float model_parameter_billions_active(const ModelSchema& row) {
  const std::string_view s = row.param_count;
  if (auto open = s.find('('); open != std::string_view::npos) {
    const auto after = s.substr(open + 1);
    if (auto act = after.find("active"); act != std::string_view::npos)
      if (auto b = parse_parameter_billions(after.substr(0, act))) return *b;
  }
  if (auto b = parse_parameter_billions(s)) return *b;
  if (row.cost.size_mb && *row.cost.size_mb != 0)
    return std::max(static_cast<float>(static_cast<double>(*row.cost.size_mb) / 600.0), 0.1f);
  return 0.0f;
}

ModelMemoryEstimate estimate_with(const ModelSchema& row, std::uint64_t n, const std::optional<KvGeometry>& geometry,
                                  std::uint64_t runtime_mb) {
  ModelMemoryEstimate e;
  if (row.cost.size_mb || row.cost.ram_mb) {
    e.weights_mb = std::max(row.cost.size_mb.value_or(0), row.cost.ram_mb.value_or(0));
    e.basis = EstimateBasis::Declared;
  } else {
    e.basis = EstimateBasis::ParameterCount;
    auto b = parse_parameter_billions(row.param_count);
    e.weights_mb = b ? sat_cast(std::ceil(static_cast<double>(*b) * 600.0)) : 0;
  }
  if (geometry) {
    u128 bytes = sat_mul(sat_mul(sat_mul(sat_mul(sat_mul(2, geometry->layers), geometry->kv_heads), geometry->head_dim),
                                 geometry->dtype_bytes),
                         n);
    e.kv_cache_mb = mb_ceil_128(bytes);
    if (geometry->hidden_size_known)
      e.kv_cache_mb = saturating_add(e.kv_cache_mb, mb_ceil_128(sat_mul(sat_mul(8, geometry->hidden_size), n)));
  } else {
    const double a = model_parameter_billions_active(row);
    const double factor = std::max(a * 0.125, 1.0);
    e.kv_cache_mb = sat_cast(std::ceil(static_cast<double>(n) * (factor * 147456.0) * std::ldexp(1.0, -20)));
  }
  e.runtime_mb = runtime_mb;
  e.base_overhead_mb = 1024;
  e.total_mb =
      saturating_add(saturating_add(saturating_add(e.weights_mb, e.kv_cache_mb), e.runtime_mb), e.base_overhead_mb);
  return e;
}

fs::path normalized_state_root(const fs::path& p) {
  std::error_code ec;
  fs::path abs = p;
  if (p.is_relative()) {
    auto cwd = fs::current_path(ec);
    if (ec) return p;
    abs = cwd / p;
  }
  auto canon = fs::canonical(abs, ec);
  if (!ec) return canon;
  std::vector<fs::path> dropped;
  fs::path rest = abs;
  while (rest.has_relative_path()) {
    dropped.push_back(rest.filename());
    rest = rest.parent_path();
    auto c = fs::canonical(rest, ec);
    if (!ec) {
      fs::path out = c;
      for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
        if (*it == "..")
          out = out.parent_path();
        else if (*it != "." && !it->empty())
          out /= *it;
      }
      return out;
    }
  }
  return abs;
}

}  // namespace gax_local
