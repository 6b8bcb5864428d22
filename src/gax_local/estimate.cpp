#include "gax_local/estimate.hpp"

#include <boost/json.hpp>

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

// A config's optional unsigned field: absent or null is none; anything but a non-negative integer
// makes the object unusable.
bool read_u64(const boost::json::object& o, std::string_view key, std::optional<std::uint64_t>& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (v->is_uint64()) {
    out = v->as_uint64();
    return true;
  }
  if (v->is_int64() && v->as_int64() >= 0) {
    out = static_cast<std::uint64_t>(v->as_int64());
    return true;
  }
  return false;
}
bool read_str(const boost::json::object& o, std::string_view key, std::optional<std::string>& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

struct GeometryConfig {
  std::optional<std::uint64_t> layers, kv_heads, head_dim, hidden_size, attention_heads;
  std::optional<std::string> kv_cache_dtype, torch_dtype;
};

std::optional<GeometryConfig> read_geometry_config(const boost::json::value& v) {
  GeometryConfig c;
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() != 7) return std::nullopt;
    boost::json::object o;
    const char* keys[] = {"num_hidden_layers",   "num_key_value_heads", "head_dim",   "hidden_size",
                          "num_attention_heads", "kv_cache_dtype",      "torch_dtype"};
    for (std::size_t i = 0; i < 7; ++i) o[keys[i]] = a[i];
    return read_geometry_config(o);
  }
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  if (!read_u64(o, "num_hidden_layers", c.layers) || !read_u64(o, "num_key_value_heads", c.kv_heads) ||
      !read_u64(o, "head_dim", c.head_dim) || !read_u64(o, "hidden_size", c.hidden_size) ||
      !read_u64(o, "num_attention_heads", c.attention_heads) || !read_str(o, "kv_cache_dtype", c.kv_cache_dtype) ||
      !read_str(o, "torch_dtype", c.torch_dtype))
    return std::nullopt;
  return c;
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t mb_from_bytes(std::uint64_t bytes) { return bytes / 1048576 + (bytes % 1048576 ? 1 : 0); }

std::size_t dtype_bytes(std::optional<std::string_view> name) {
  if (!name || name->empty()) return 2;
  const auto n = gax_base::ascii_lower(*name);
  if (n == "i8" || n == "u8" || n == "fp8" || n == "int8" || n == "uint8" || n == "float8") return 1;
  if (n == "f32" || n == "fp32" || n == "float32") return 4;
  if (n == "f64" || n == "fp64" || n == "float64") return 8;
  return 2;
}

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

std::optional<KvGeometry> geometry_from_config(std::string_view config_json) {
  boost::system::error_code ec;
  auto root = boost::json::parse(config_json, ec);
  if (ec || !root.is_object()) return std::nullopt;
  const auto& top = root.as_object();
  const boost::json::value* selected = &root;
  if (!top.contains("num_hidden_layers")) {
    for (const char* key : {"text_config", "llm_config", "language_config"}) {
      const auto* sub = top.if_contains(key);
      if (sub && sub->is_object() && sub->as_object().contains("num_hidden_layers")) {
        selected = sub;
        break;
      }
    }
  }
  auto cfg = read_geometry_config(*selected);
  if (!cfg) return std::nullopt;
  if (!cfg->layers || *cfg->layers == 0 || !cfg->kv_heads || *cfg->kv_heads == 0) return std::nullopt;
  std::uint64_t head_dim = 0;
  if (cfg->head_dim && *cfg->head_dim != 0)
    head_dim = *cfg->head_dim;
  else if (cfg->hidden_size && cfg->attention_heads && *cfg->attention_heads != 0 &&
           *cfg->hidden_size % *cfg->attention_heads == 0)
    head_dim = *cfg->hidden_size / *cfg->attention_heads;
  else
    return std::nullopt;
  std::optional<std::string> dtype = cfg->kv_cache_dtype ? cfg->kv_cache_dtype : cfg->torch_dtype;
  if (!dtype && selected != &root)
    if (const auto* t = top.if_contains("torch_dtype"); t && t->is_string()) dtype = std::string(t->as_string());
  KvGeometry g;
  g.layers = *cfg->layers;
  g.kv_heads = *cfg->kv_heads;
  g.head_dim = head_dim;
  g.dtype_bytes = dtype_bytes(dtype ? std::optional<std::string_view>(*dtype) : std::nullopt);
  g.hidden_size_known = cfg->hidden_size && *cfg->hidden_size != 0;
  g.hidden_size = cfg->hidden_size.value_or(0);
  return g;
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
  e.total_mb = saturating_add(saturating_add(saturating_add(e.weights_mb, e.kv_cache_mb), e.runtime_mb), e.base_overhead_mb);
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
