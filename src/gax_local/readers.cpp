#include "gax_local/readers.hpp"

#include <boost/json.hpp>

#include <algorithm>

#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"

GAX_JSON_RECORD(gax_local::IdentityRecord, "IdentityRecord",
                gax_json::field("model_id", &gax_local::IdentityRecord::model_id), gax_json::deny_unknown_fields)
GAX_JSON_ENUM(gax_local::ManagedArtifactKind, "ManagedArtifactKind",
              (gax_local::ManagedArtifactKind::Symlink, "symlink"),
              (gax_local::ManagedArtifactKind::Directory, "directory"), (gax_local::ManagedArtifactKind::File, "file"))
GAX_JSON_RECORD(gax_local::RemovalTombstone, "RemovalTombstone",
                gax_json::field("model_id", &gax_local::RemovalTombstone::model_id),
                gax_json::field("removal_generation", &gax_local::RemovalTombstone::removal_generation),
                gax_json::field("artifact_kind", &gax_local::RemovalTombstone::artifact_kind),
                gax_json::field("preserved_shared_cache_references",
                                &gax_local::RemovalTombstone::preserved_shared_cache_references)
                    .defaulted(),
                gax_json::deny_unknown_fields)

namespace gax_local {

namespace {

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

std::expected<std::vector<std::string>, LocalError> parse_repo_listing(std::string_view body) {
  boost::system::error_code ec;
  auto value = gax_json::parse_in_order(body, ec);
  if (ec) return std::unexpected(LocalError::listing(ec.message()));
  if (!value.is_object()) return std::unexpected(LocalError::listing("invalid type: expected struct RepoInfo"));
  const auto* siblings = value.as_object().if_contains("siblings");
  if (!siblings) return std::unexpected(LocalError::listing("missing field `siblings`"));
  if (!siblings->is_array())
    return std::unexpected(LocalError::listing("invalid type for `siblings`: expected a sequence"));
  std::vector<std::string> out;
  for (const auto& s : siblings->as_array()) {
    if (!s.is_object()) return std::unexpected(LocalError::listing("invalid type: expected struct Sibling"));
    const auto* name = s.as_object().if_contains("rfilename");
    if (!name) return std::unexpected(LocalError::listing("missing field `rfilename`"));
    if (!name->is_string())
      return std::unexpected(LocalError::listing("invalid type for `rfilename`: expected a string"));
    out.emplace_back(name->as_string());
  }
  return out;
}

std::optional<std::vector<std::string>> weight_map_shards(std::string_view index_json) {
  boost::system::error_code ec;
  auto value = gax_json::parse_in_order(index_json, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto* map = value.as_object().if_contains("weight_map");
  if (!map || !map->is_object()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& kv : map->as_object())
    if (kv.value().is_string()) out.emplace_back(kv.value().as_string());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::size_t dtype_bytes(std::optional<std::string_view> name) {
  if (!name || name->empty()) return 2;
  const auto n = gax_base::ascii_lower(*name);
  if (n == "i8" || n == "u8" || n == "fp8" || n == "int8" || n == "uint8" || n == "float8") return 1;
  if (n == "f32" || n == "fp32" || n == "float32") return 4;
  if (n == "f64" || n == "fp64" || n == "float64") return 8;
  return 2;
}

std::optional<KvGeometry> geometry_from_config(std::string_view config_json) {
  boost::system::error_code ec;
  auto root = gax_json::parse_in_order(config_json, ec);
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

std::expected<IdentityRecord, LocalError> parse_identity_record(std::string_view text) {
  auto r = gax_json::from_str<IdentityRecord>(text);
  if (!r) return std::unexpected(LocalError::listing(r.error().message()));
  return std::move(*r);
}

std::string identity_record_text(std::string_view model_id) {
  return gax_json::to_string(IdentityRecord{std::string(model_id)});
}

std::expected<RemovalTombstone, LocalError> parse_tombstone(std::string_view text) {
  auto r = gax_json::from_str<RemovalTombstone>(text);
  if (!r) return std::unexpected(LocalError::listing(r.error().message()));
  return std::move(*r);
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint64_t> parse_mem_available_mb(std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("MemAvailable:")) {
      auto rest = line.substr(13);
      std::size_t i = 0;
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < rest.size() && rest[j] != ' ' && rest[j] != '\t') ++j;
      const auto kb = parse_count(rest.substr(i, j - i));
      if (!kb) return std::nullopt;
      return *kb / 1024;
    }
    if (end == text.size()) break;
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> disk_space_refusal(const std::filesystem::path& dir, std::uint64_t needed_mb,
                                              std::string_view out) {
  const auto nl = out.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  auto line = out.substr(nl + 1);
  if (auto e = line.find('\n'); e != std::string_view::npos) line = line.substr(0, e);
  const auto fields = gax_base::split_white_space(line);
  if (fields.size() < 4) return std::nullopt;
  const auto blocks = parse_count(fields[3]);
  if (!blocks) return std::nullopt;
  const std::uint64_t available = *blocks / 1024;
  const std::uint64_t want = needed_mb > UINT64_MAX - 1024 ? UINT64_MAX : needed_mb + 1024;
  if (available >= want) return std::nullopt;
  return "not enough disk space: need ~" + std::to_string(needed_mb) + " MB (+1 GB free), but only " +
         std::to_string(available) + " MB available at " + dir.string();
}

}  // namespace gax_local
