// Reads arbitrary bytes as a generic value and as a record. Whatever reads must write back to text
// that reads again to the same thing; whatever fails must fail with a position inside the text.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gax_json/json.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"

namespace fz {
enum class Mode { fast, slow, off };
struct Leaf {
  std::int32_t n = 0;
  std::optional<std::string> s;
};
struct Other {
  std::vector<Mode> modes;
};
using Choice = std::variant<Leaf, Other>;
struct Rec {
  std::string id;
  std::uint8_t small = 0;
  std::int64_t big = 0;
  double ratio = 0;
  float f = 0;
  bool flag = false;
  std::optional<Mode> mode;
  std::vector<Leaf> leaves;
  std::map<std::string, gax_json::Value> extra;
  std::optional<Choice> choice;
  gax_json::Value any;
};
// A list of records as a record's member: read element by element in place.
struct LeafList {
  std::vector<Leaf> items;
};
}  // namespace fz

GAX_JSON_DECLARE(fz::Mode)
GAX_JSON_DECLARE(fz::Leaf)
GAX_JSON_DECLARE(fz::Other)
GAX_JSON_DECLARE(fz::Choice)
GAX_JSON_DECLARE(fz::Rec)
GAX_JSON_DECLARE(fz::LeafList)

GAX_JSON_ENUM(fz::Mode, "Mode", (fz::Mode::fast, "fast"), (fz::Mode::slow, "slow"), (fz::Mode::off, "off"))
GAX_JSON_RECORD(fz::Leaf, "Leaf", gax_json::field("n", &fz::Leaf::n), gax_json::field("s", &fz::Leaf::s))
GAX_JSON_RECORD(fz::Other, "Other", gax_json::field("modes", &fz::Other::modes).defaulted())
GAX_JSON_TAGGED(fz::Choice, "Choice", "kind", (fz::Leaf, "leaf"), (fz::Other, "other"))
GAX_JSON_RECORD(fz::Rec, "Rec", gax_json::field("id", &fz::Rec::id),
                gax_json::field("small", &fz::Rec::small).defaulted(),
                gax_json::field("big", &fz::Rec::big).defaulted(),
                gax_json::field("ratio", &fz::Rec::ratio).defaulted(), gax_json::field("f", &fz::Rec::f).defaulted(),
                gax_json::field("flag", &fz::Rec::flag).defaulted(), gax_json::field("mode", &fz::Rec::mode),
                gax_json::field("leaves", &fz::Rec::leaves).defaulted(),
                gax_json::field("extra", &fz::Rec::extra).defaulted(), gax_json::field("choice", &fz::Rec::choice),
                gax_json::field("any", &fz::Rec::any).defaulted())
GAX_JSON_RECORD(fz::LeafList, "LeafList", gax_json::field("items", &fz::LeafList::items))

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_position(const gax_json::Error& e, std::string_view text) {
  check(!e.text.empty());
  check(e.line >= 0 && e.column >= 0);
  check(static_cast<std::size_t>(e.line) <= text.size() + 1);
  check(static_cast<std::size_t>(e.column) <= text.size());
}

// A number beyond the f32 range reads as infinity (as the wider reader narrows it), and
// non-finite floats are written as null by design, so such a record cannot read back.
bool round_trips(const fz::Rec& r) { return std::isfinite(r.f) && std::isfinite(r.ratio); }
template <class T>
bool round_trips(const T&) {
  return true;
}

template <class T>
void round_trip_record(const T& r) {
  // The value a record passes through is the one its text reads back as (where the text is
  // complete: non-finite floats are null in text, kept in the value).
  const gax_json::Value v = gax_json::to_value(r);
  if (!round_trips(r)) return;
  const std::string w = gax_json::to_string(r);
  auto back = gax_json::from_str<T>(w);
  check(back.has_value());
  check(gax_json::to_string(*back) == w);
  auto read = gax_json::parse(w);
  check(read.has_value());
  check(gax_json::equal(v, *read));
  check(gax_json::write(v) == gax_json::write(*read));
}

// A record's free-form members hold what the generic reader finds at their places in the text
// (by name, or by position in the array form: "extra" is the 9th field, "any" the 11th).
void check_free_form(const fz::Rec& r, const gax_json::Value& whole) {
  const gax_json::Value* extra = nullptr;
  const gax_json::Value* any = nullptr;
  if (const auto* o = whole.if_object()) {
    extra = o->if_contains("extra");
    any = o->if_contains("any");
  } else {
    const auto& a = whole.as_array();
    extra = a.size() > 8 ? &a[8] : nullptr;
    any = a.size() > 10 ? &a[10] : nullptr;
  }
  if (extra) {
    check(extra->is_object() && extra->get_object().size() == r.extra.size());
    for (const auto& [k, v] : r.extra) {
      const auto* in = extra->get_object().if_contains(k);
      check(in != nullptr && gax_json::equal(*in, v));
    }
  } else {
    check(r.extra.empty());
  }
  check(gax_json::equal(any ? *any : gax_json::Value(), r.any));
}

// A list of records read in place as a record's member, and alone through the list's own codec
// (each element read and then moved in): the same elements, or the same fault at the same place
// (the member's text starts 9 bytes on, in its first line).
void compare_record_list(std::string_view text) {
  static constexpr std::string_view kPrefix = R"({"items":)";
  auto alone = gax_json::from_str<std::vector<fz::Leaf>>(text);
  auto inside = gax_json::from_str<fz::LeafList>(std::string(kPrefix) + std::string(text) + "}");
  // One more level of nesting inside: the limit may stop only that read.
  const auto deep = [](const auto& r) { return !r && r.error().text == "recursion limit exceeded"; };
  if (deep(alone) || deep(inside)) return;
  check(alone.has_value() == inside.has_value());
  if (alone) {
    check(gax_json::to_string(*alone) == gax_json::to_string(inside->items));
    return;
  }
  const gax_json::Error& a = alone.error();
  const gax_json::Error& b = inside.error();
  check(a.text == b.text && a.line == b.line);
  check(b.column == (a.line == 1 ? a.column + static_cast<int>(kPrefix.size()) : a.column));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto v = gax_json::parse(text)) {
    const std::string w = gax_json::write(*v);
    auto back = gax_json::parse(w);
    check(back.has_value());
    check(gax_json::equal(*v, *back));
    check(gax_json::write(*back) == w);
    check(!gax_json::debug_string(*v).empty());
    if (auto r = gax_json::from_value<fz::Rec>(*v)) round_trip_record(*r);
    compare_record_list(text);
  } else {
    check_position(v.error(), text);
  }

  if (auto r = gax_json::from_str<fz::Rec>(text)) {
    round_trip_record(*r);
    // (The generic read refuses what the record may skip: an unknown member nested too deeply.)
    if (auto whole = gax_json::parse(text)) check_free_form(*r, *whole);
  } else {
    check_position(r.error(), text);
  }
  if (auto r = gax_json::from_str<std::vector<fz::Choice>>(text)) round_trip_record(*r);
  return 0;
}
