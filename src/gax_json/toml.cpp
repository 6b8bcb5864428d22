#include "gax_json/toml.hpp"

#include <sstream>
#include <string>

namespace gax_json {

Value toml_to_json(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    Object out;
    for (const auto& [k, v] : *t) out.insert_or_assign(std::string(k.str()), toml_to_json(v));
    return out;
  }
  if (const auto* a = node.as_array()) {
    Array out;
    for (const auto& v : *a) out.push_back(toml_to_json(v));
    return out;
  }
  if (const auto* s = node.as_string()) return Value(s->get());
  if (const auto* i = node.as_integer()) return Value(i->get());
  if (const auto* f = node.as_floating_point()) return Value(f->get());
  if (const auto* b = node.as_boolean()) return Value(b->get());
  std::ostringstream text;
  if (const auto* d = node.as_date()) text << d->get();
  if (const auto* t = node.as_time()) text << t->get();
  if (const auto* dt = node.as_date_time()) text << dt->get();
  return Value(text.str());
}

}  // namespace gax_json
