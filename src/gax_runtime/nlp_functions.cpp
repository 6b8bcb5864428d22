// Module functions of the built-in text analyses: tokens, language and named entities, each
// answered as JSON naming the backend that produced it.
#include <cstdint>

#include "gax_json/value.hpp"
#include "gax_nlp/fallback.hpp"
#include "gax_runtime/binding/binding.hpp"

namespace gax_runtime {

namespace b = binding;
using Json = gax_json::Value;

PyObject* py_nlp_tokenize(b::Call& c) {
  gax_json::Array tokens;
  for (auto& t : gax_nlp::tokenize_words(c.text(0))) tokens.push_back(Json(t));
  gax_json::Object out;
  out["backend"] = "fallback";
  out["tokens"] = std::move(tokens);
  return b::str(gax_json::write(out));
}

PyObject* py_nlp_identify_language(b::Call& c) {
  auto lang = gax_nlp::identify_language(c.text(0));
  if (!lang) throw b::runtime_error(lang.error().message());
  gax_json::Object out;
  out["backend"] = "fallback";
  if (*lang) {
    out["language"] = **lang;
  } else {
    out["language"] = nullptr;
  }
  return b::str(gax_json::write(out));
}

PyObject* py_nlp_extract_entities(b::Call& c) {
  gax_json::Array entities;
  for (const auto& e : gax_nlp::extract_named_entities(c.text(0))) {
    gax_json::Object o;
    gax_json::Array range;
    range.push_back(Json(static_cast<std::uint64_t>(e.byte_range.first)));
    range.push_back(Json(static_cast<std::uint64_t>(e.byte_range.second)));
    o["byte_range"] = std::move(range);
    o["kind"] = e.kind;
    o["text"] = e.text;
    entities.push_back(std::move(o));
  }
  gax_json::Object out;
  out["backend"] = "fallback";
  out["entities"] = std::move(entities);
  return b::str(gax_json::write(out));
}

}  // namespace gax_runtime
