#include "gax_inference/internal/quantization.hpp"

#include <array>

#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"

namespace gax_inference {
namespace {
constexpr std::array<std::string_view, 6> kSchemeTexts = {"affine_group_int", "block_scaled_float", "k_quant_mixed",
                                                          "rtn_block",        "unquantized",        "unknown"};

Quantization make(std::string label, std::optional<std::uint8_t> bits, QuantScheme scheme) {
  return Quantization{std::move(label), bits, scheme, std::nullopt};
}
}  // namespace

std::string_view to_string(QuantScheme s) { return kSchemeTexts[static_cast<std::size_t>(s)]; }

std::optional<std::pair<std::uint8_t, std::size_t>> leading_number(std::string_view text) {
  std::size_t len = 0;
  unsigned value = 0;
  bool too_big = false;
  while (len < text.size() && text[len] >= '0' && text[len] <= '9') {
    value = value * 10 + static_cast<unsigned>(text[len] - '0');
    if (value > 255) too_big = true, value = 256;  // keep reading the run, the result is nothing
    ++len;
  }
  if (len == 0 || too_big) return std::nullopt;
  return std::pair{static_cast<std::uint8_t>(value), len};
}

Quantization Quantization::parse(std::string_view raw) {
  const std::string_view trimmed = gax_base::trim_white_space(raw);
  std::string label(trimmed);
  if (label.empty()) return make({}, std::nullopt, QuantScheme::Unknown);
  const std::string lower = gax_base::ascii_lower(label);
  const std::string_view t = lower;

  if (t == "f8" || t == "fp8" || t == "float8") return make(std::move(label), 8, QuantScheme::Unknown);
  if (t == "f16" || t == "fp16" || t == "bf16" || t == "half" || t == "float16")
    return make(std::move(label), 16, QuantScheme::Unquantized);
  if (t == "f32" || t == "fp32" || t == "full" || t == "float32")
    return make(std::move(label), 32, QuantScheme::Unquantized);
  if (t == "none") return make(std::move(label), std::nullopt, QuantScheme::Unquantized);

  if (t.size() >= 4 && t.starts_with("mxfp")) {
    if (auto n = leading_number(t.substr(4))) return make(std::move(label), n->first, QuantScheme::BlockScaledFloat);
    return make(std::move(label), std::nullopt, QuantScheme::Unknown);
  }
  if (t.size() >= 3 && t.ends_with("bit")) {
    std::string_view body = t.substr(0, t.size() - 3);
    while (!body.empty() && body.back() == '-') body.remove_suffix(1);
    if (auto n = leading_number(body); n && n->second == body.size()) {
      if (n->first >= 2 && n->first <= 8) return make(std::move(label), n->first, QuantScheme::AffineGroupInt);
      if (n->first == 16 || n->first == 32) return make(std::move(label), n->first, QuantScheme::Unquantized);
    }
  }
  if (t.starts_with("iq") || t.starts_with("tq")) {
    auto n = leading_number(t.substr(2));
    if (!n || n->first == 0) return make(std::move(label), std::nullopt, QuantScheme::Unknown);
    return make(std::move(label), n->first, QuantScheme::KQuantMixed);
  }
  if (t.starts_with("q")) {
    auto n = leading_number(t.substr(1));
    if (!n || n->first == 0) return make(std::move(label), std::nullopt, QuantScheme::Unknown);
    const std::string_view rest = t.substr(1 + n->second);
    QuantScheme scheme = QuantScheme::Unknown;
    if (rest.find("_k") != std::string_view::npos)
      scheme = QuantScheme::KQuantMixed;
    else if (rest.size() >= 2 && (rest.starts_with("_0") || rest.starts_with("_1")))
      scheme = QuantScheme::RtnBlock;
    return make(std::move(label), n->first, scheme);
  }
  return make(std::move(label), std::nullopt, QuantScheme::Unknown);
}

namespace read_forms {
// The explicit form: only these four keys.
struct QuantizationObject {
  std::optional<std::uint8_t> bits;
  std::optional<QuantScheme> scheme;
  std::optional<std::uint32_t> group_size;
  std::string label;
};
}  // namespace read_forms

}  // namespace gax_inference

GAX_JSON_DECLARE(gax_inference::read_forms::QuantizationObject)

using gax_json::field;
namespace gi = gax_inference;
using QS = gax_inference::QuantScheme;

GAX_JSON_ENUM(gax_inference::QuantScheme, "QuantScheme", (QS::AffineGroupInt, "affine_group_int"),
              (QS::BlockScaledFloat, "block_scaled_float"), (QS::KQuantMixed, "k_quant_mixed"),
              (QS::RtnBlock, "rtn_block"), (QS::Unquantized, "unquantized"), (QS::Unknown, "unknown"))

GAX_JSON_RECORD(gax_inference::read_forms::QuantizationObject, "QuantizationObject",
                field("bits", &gi::read_forms::QuantizationObject::bits),
                field("scheme", &gi::read_forms::QuantizationObject::scheme),
                field("group_size", &gi::read_forms::QuantizationObject::group_size),
                field("label", &gi::read_forms::QuantizationObject::label), gax_json::deny_unknown_fields)

std::expected<gi::Quantization, gax_json::Error> gax_json::Codec<gi::Quantization>::read(const gax_json::Node& n) {
  if (n.is_string()) return gi::Quantization::parse(n.as_string());
  if (!n.is_object()) return std::unexpected(gax_json::invalid_type(n, expecting()));
  auto o = gax_json::Codec<gi::read_forms::QuantizationObject>::read(n);
  if (!o) return std::unexpected(std::move(o.error()));
  // The label completes what the object leaves out, except the group size.
  const gi::Quantization parsed = gi::Quantization::parse(o->label);
  return gi::Quantization{std::move(o->label), o->bits ? o->bits : parsed.bits, o->scheme.value_or(parsed.scheme),
                          o->group_size};
}
void gax_json::Codec<gi::Quantization>::write(gax_json::Writer& w, const gi::Quantization& v) {
  if (gi::Quantization::parse(v.label) == v) {
    w.string(v.label);
    return;
  }
  w.begin_object();
  if (v.bits) {
    w.key("bits");
    w.u64(*v.bits);
  }
  w.key("scheme");
  w.string(gi::to_string(v.scheme));
  if (v.group_size) {
    w.key("group_size");
    w.u64(*v.group_size);
  }
  w.key("label");
  w.string(v.label);
  w.end_object();
}
void gax_json::Codec<gi::Quantization>::write_members(gax_json::Writer& w, const gi::Quantization& v) { write(w, v); }
std::string_view gax_json::Codec<gi::Quantization>::expecting() {
  return "a quantization label string, or an object with a `label` field";
}
