// Reads arbitrary bytes as a frame from the daemon. Nothing may crash; a frame the strict record
// reader takes reads the same and is not marked mended; whatever reads holds UTF-8 text throughout;
// a frame that does not read says why; and the scan for whom a frame that cannot be read is for
// says the same fed whole or in pieces, agrees with a parse of any text it can be checked against,
// fails no call (nor answers a daemon request) unless every reading of the text (the oracle below)
// holds that id and none is of the other kind, and answers a frame whose id and kind stand before
// every string that may hold raw quotes, whatever that string holds and wherever it is cut.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "gax_base/unicode.hpp"
#include "gax_daemon_client/frames.hpp"
#include "gax_json/json.hpp"
#include "gax_json/reply.hpp"

namespace {
bool all_utf8(const boost::json::value& v) {
  if (v.is_string()) return gax_base::is_valid_utf8(v.get_string());
  if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (!all_utf8(e)) return false;
  }
  if (v.is_object()) {
    for (const auto& m : v.get_object())
      if (!gax_base::is_valid_utf8(m.key()) || !all_utf8(m.value())) return false;
  }
  return true;
}

bool frame_utf8(const gax_daemon_client::IncomingFrame& f) {
  for (const auto* v : {&f.id, &f.params, &f.result})
    if (*v && !all_utf8(**v)) return false;
  if (f.method && !gax_base::is_valid_utf8(*f.method)) return false;
  if (f.error && (!gax_base::is_valid_utf8(f.error->message) || (f.error->data && !all_utf8(*f.error->data))))
    return false;
  return true;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A reading oracle of its own, from what may have gone wrong with a frame: its writer meant one
// JSON object, naming each of its own members (id, method, result, error) once at the top level,
// but may have left quotes raw inside a string that is neither a top-level key nor the value "2.0"
// of "jsonrpc" (the protocol's constant), and the text may be cut short. A reading pairs the quotes
// in one such way (any string that may hold raw quotes closing at any later quote, or at none when
// the text is cut inside it) and is kept when the text then reads as such an object, whole or cut
// short. A text that reads whole as written is taken as written. Small texts only: every reading
// is walked.
namespace readings {

bool scalar_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' || c == '.';
}

// A number or literal as JSON writes one (whole), or the beginning of one (prefix).
bool scalar_ok(std::string_view s, bool prefix) {
  for (std::string_view lit : {"true", "false", "null"})
    if (prefix ? lit.starts_with(s) && !s.empty() : s == lit) return true;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i == s.size()) return prefix && !s.empty();
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i == s.size()) return prefix;
    if (s[i] < '0' || s[i] > '9') return false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size()) return prefix;
    if (s[i] < '0' || s[i] > '9') return false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  return i == s.size();
}

// A key's name, its escapes decoded (a character past ASCII kept as its escape).
std::string decoded(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    const char e = raw[++i];
    if (e == 'u') {
      unsigned v = 0;
      bool hex = i + 4 < raw.size();
      for (std::size_t k = 1; hex && k <= 4; ++k) {
        const char h = raw[i + k];
        const int d = h >= '0' && h <= '9'   ? h - '0'
                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                             : -1;
        if (d < 0) hex = false;
        v = v * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
      }
      if (hex && v < 0x80) {
        out += static_cast<char>(v);
        i += 4;
      } else {
        out += "\\u";
      }
      continue;
    }
    out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
  }
  return out;
}

struct Member {
  std::string key;
  char kind = '?';  // 's' string, 'o' object, 'a' array, 'n' number or literal, '?' not begun
  std::string scalar;
  bool ended = false;  // the scalar was followed by ',' or '}'
};

// One reading: its top-level members and whether it is whole (else cut short).
struct Reading {
  std::vector<Member> members;
  bool whole = false;
  const Member* find(std::string_view k) const {
    for (const auto& m : members)
      if (m.key == k) return &m;
    return nullptr;
  }
  // The id, when the reading certainly holds it as a whole number.
  std::optional<std::uint64_t> id() const {
    const Member* m = find("id");
    if (!m || m->kind != 'n' || !m->ended || m->scalar.empty() || m->scalar[0] == '-') return std::nullopt;
    if (m->scalar.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (m->scalar.size() > 1 && m->scalar[0] == '0') return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(m->scalar.data(), m->scalar.data() + m->scalar.size(), v);
    if (ec != std::errc() || v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v;
  }
  // Whether the frame may be a daemon request, or a reply (for a cut one: once the rest is in).
  bool may_be_request() const {
    const Member* method = find("method");
    if (find("result") || find("error")) return false;
    return whole ? method && method->kind == 's' : !method || method->kind == 's' || method->kind == '?';
  }
  bool may_be_reply() const {
    const Member* method = find("method");
    const bool no_method = !method || (method->kind == 'n' && method->scalar == "null") ||
                           (!whole && method->kind == '?') ||
                           (!whole && method->kind == 'n' && std::string_view("null").starts_with(method->scalar));
    return no_method && (!whole || find("result") || find("error"));
  }
};

enum class Want : std::uint8_t { start, key_or_end, key, colon, value, value_or_end, after_value, done };

struct State {
  std::size_t pos = 0;
  std::string nest;
  Want want = Want::start;
  bool in_string = false, is_key = false, holds = false, constant = false, escape = false, escaped = false;
  std::size_t string_start = 0;
  bool in_scalar = false;
  std::size_t scalar_start = 0;
  std::string key;           // the top-level key whose value comes next
  bool member_open = false;  // the last top-level member's scalar may still be followed by ',' or '}'
  Reading r;
};

class Walker {
 public:
  // in_turn: quotes paired as written.
  Walker(std::string_view t, bool in_turn) : t_(t), in_turn_(in_turn) {}
  bool over_budget() const { return steps_ > kBudget; }
  std::vector<Reading> found;

  void walk(State s) {
    while (s.pos < t_.size()) {
      if (++steps_ > kBudget) return;
      const char c = t_[s.pos];
      if (s.in_string) {
        if (s.escape) {
          s.escape = false;
        } else if (c == '\\') {
          s.escape = s.escaped = true;
        } else if (c == '"') {
          const std::string_view body = t_.substr(s.string_start, s.pos - s.string_start);
          const bool must_close = !s.holds || (s.constant && body == "2.0");
          if (!must_close && !in_turn_) {
            State raw = s;  // this quote held inside the string
            ++raw.pos;
            walk(std::move(raw));
            if (over_budget()) return;
          }
          if (!close_string(s, body)) return;
        }
        ++s.pos;
        continue;
      }
      if (s.in_scalar) {
        if (scalar_char(c)) {
          ++s.pos;
          continue;
        }
        if (!end_scalar(s)) return;
      }
      if (!token(s, c)) return;
      ++s.pos;
    }
    // The end of the text.
    if (s.in_scalar) {
      const auto sc = t_.substr(s.scalar_start, s.pos - s.scalar_start);
      if (!scalar_ok(sc, true)) return;
      if (s.nest.size() == 1 && s.member_open) s.r.members.back().scalar = sc;
    }
    s.r.whole = s.want == Want::done;
    found.push_back(std::move(s.r));
  }

 private:
  static constexpr std::size_t kBudget = 200000;

  bool close_string(State& s, std::string_view body) {
    s.in_string = false;
    if (s.is_key) {
      if (s.nest.size() == 1) {
        std::string k = decoded(body);
        // The writer names each of the frame's own members once (the scan keeps no other names).
        const bool own = k == "id" || k == "method" || k == "result" || k == "error";
        for (const auto& m : s.r.members)
          if (m.key == k && own) return false;
        s.key = std::move(k);
        s.r.members.push_back(Member{s.key});
      }
      s.want = Want::colon;
    } else {
      s.want = Want::after_value;
    }
    return true;
  }

  bool end_scalar(State& s) {
    s.in_scalar = false;
    const auto sc = t_.substr(s.scalar_start, s.pos - s.scalar_start);
    if (!scalar_ok(sc, false)) return false;
    if (s.nest.size() == 1 && s.member_open) s.r.members.back().scalar = sc;
    s.want = Want::after_value;
    return true;
  }

  // A value begins: at the top level, the member's kind.
  void begins(State& s, char kind) {
    if (s.nest.size() == 1) {
      s.r.members.back().kind = kind;
      s.member_open = kind == 'n';
    }
  }

  bool token(State& s, char c) {
    if (space(c)) return true;
    const bool top = s.nest.size() == 1;
    switch (s.want) {
      case Want::start:
        if (c != '{') return false;
        s.nest += '{';
        s.want = Want::key_or_end;
        return true;
      case Want::key_or_end:
        if (c == '}') return close(s, '{');
        [[fallthrough]];
      case Want::key:
        if (c != '"') return false;
        open_string(s, true, s.nest.size() != 1, false);
        return true;
      case Want::colon:
        if (c != ':') return false;
        s.want = Want::value;
        return true;
      case Want::value_or_end:
        if (c == ']') return close(s, '[');
        [[fallthrough]];
      case Want::value:
        if (c == '"') {
          if (top) begins(s, 's');
          open_string(s, false, true, top && s.key == "jsonrpc");
          return true;
        }
        if (c == '{' || c == '[') {
          if (top) begins(s, c == '{' ? 'o' : 'a');
          s.nest += c;
          s.want = c == '{' ? Want::key_or_end : Want::value_or_end;
          return true;
        }
        if (scalar_char(c)) {
          if (top) begins(s, 'n');
          s.in_scalar = true;
          s.scalar_start = s.pos;
          --s.pos;  // read again as part of the scalar
          return true;
        }
        return false;
      case Want::after_value:
        if (c == ',') {
          if (top && s.member_open) s.r.members.back().ended = true;
          s.member_open = false;
          s.want = s.nest.back() == '{' ? Want::key : Want::value;
          return true;
        }
        if (c == '}' || c == ']') return close(s, c == '}' ? '{' : '[');
        return false;
      case Want::done: return false;
    }
    return false;
  }

  bool close(State& s, char open) {
    if (s.nest.empty() || s.nest.back() != open) return false;
    if (s.nest.size() == 1 && s.member_open) s.r.members.back().ended = true;
    s.member_open = false;
    s.nest.pop_back();
    s.want = s.nest.empty() ? Want::done : Want::after_value;
    return true;
  }

  static void open_string(State& s, bool key, bool holds, bool constant) {
    s.in_string = true;
    s.is_key = key;
    s.holds = holds;
    s.constant = constant;
    s.escape = s.escaped = false;
    s.string_start = s.pos + 1;
  }

  std::string_view t_;
  bool in_turn_;
  std::size_t steps_ = 0;
};

// Whether the text reads whole as written (strings as the JSON grammar pairs their quotes, their
// contents unjudged), none of the frame's own members named twice: then that is its one reading.
bool whole_as_written(std::string_view text) {
  Walker as_written(text, true);
  as_written.walk(State{});
  return as_written.found.size() == 1 && as_written.found[0].whole;
}

// Every reading of the text; none when the text is past what the oracle walks.
std::optional<std::vector<Reading>> of(std::string_view text) {
  if (text.size() > 256 || std::count(text.begin(), text.end(), '"') > 24) return std::nullopt;
  Walker as_written(text, true);
  as_written.walk(State{});
  if (as_written.found.size() == 1 && as_written.found[0].whole) return std::move(as_written.found);
  // Otherwise every reading counts, as written or not.
  Walker all(text, false);
  all.walk(State{});
  if (all.over_budget()) return std::nullopt;
  return std::move(all.found);
}

}  // namespace readings

// No call failed by a frame that might not answer it: every reading holds the id, and none is of
// the other kind (a reply where a request is answered, a request where a call fails).
void check_against_readings(std::string_view text, const std::optional<gax_daemon_client::FrameAddress>& to) {
  if (!to) return;
  const auto all = readings::of(text);
  if (!all) return;
  for (const auto& r : *all) {
    if (r.id() != to->id) std::abort();
    if (to->request ? r.may_be_reply() : r.may_be_request()) std::abort();
  }
}

// A frame whose id and kind stand before every string that may hold raw quotes (in the system's
// sorted order, or after "jsonrpc":"2.0"), with any bytes as the text of one string after them, is
// answered, whole or cut short anywhere after its kind's member.
void check_certain_frames(std::string_view bytes) {
  const std::string payload(bytes.substr(0, 200));
  const struct {
    std::string head, tail;
    bool request;
  } shapes[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":")", R"("})", false},
      {R"({"id":7,"jsonrpc":"2.0","result":{"v":")", R"("}})", false},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":")", R"("}})", false},
      {R"({"jsonrpc":"2.0","id":7,"method":"m","params":{"q":")", R"("}})", true},
      {R"({"id":7,"jsonrpc":"2.0","method":"m","params":")", R"("})", true},
  };
  const std::size_t cut = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]);
  for (const auto& sh : shapes) {
    const std::string whole = sh.head + payload + sh.tail;
    for (const std::string_view text :
         {std::string_view(whole), std::string_view(whole).substr(0, std::min(whole.size(), sh.head.size() + cut))}) {
      const auto to = gax_daemon_client::frame_address(text);
      check_against_readings(text, to);
      // Text that reads whole as written is taken so (the bytes may have added a member of the
      // other kind): only a frame in question is answered by what stands before every string.
      if (readings::whole_as_written(text)) continue;
      if (!to || to->id != 7 || to->request != sh.request) std::abort();
    }
  }
  // The same bytes with the id after them: whatever the scan says holds in every reading.
  for (const std::string& text : {R"({"jsonrpc":"2.0","result":")" + payload + R"(","id":7})",
                                  R"({"error":{"code":1,"message":")" + payload + R"("},"id":7,"jsonrpc":"2.0"})",
                                  R"({"jsonrpc":"2.0","method":"m","params":")" + payload + R"(","id":7})"})
    check_against_readings(text, gax_daemon_client::frame_address(text));
}

bool same(const gax_daemon_client::IncomingFrame& a, const gax_daemon_client::IncomingFrame& b) {
  const auto eq = [](const std::optional<boost::json::value>& x, const std::optional<boost::json::value>& y) {
    return x.has_value() == y.has_value() && (!x || *x == *y);
  };
  if (!eq(a.id, b.id) || !eq(a.params, b.params) || !eq(a.result, b.result) || a.method != b.method) return false;
  if (a.error.has_value() != b.error.has_value()) return false;
  return !a.error ||
         (a.error->code == b.error->code && a.error->message == b.error->message && eq(a.error->data, b.error->data));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's bytes, so that the sanitizer sees any read past them.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto to = gax_daemon_client::frame_address(text);
  // Fed in pieces, as a message too large to keep is read past, the scan says the same.
  auto scan = gax_daemon_client::frame_address_scan();
  for (std::size_t i = 0; i < text.size(); i += 1 + (i % 7)) scan.feed(std::string_view(text).substr(i, 1 + (i % 7)));
  const auto pieces = gax_daemon_client::frame_address(scan);
  if (to.has_value() != pieces.has_value() || (to && (to->id != pieces->id || to->request != pieces->request)))
    std::abort();
  check_against_readings(text, to);
  check_certain_frames(text);
  const auto frame = gax_daemon_client::parse_incoming_frame(text);
  const auto strict = gax_json::from_str<gax_daemon_client::IncomingFrame>(text);
  if (strict && (!frame || frame->mended || !same(*strict, *frame))) std::abort();
  if (frame && !frame_utf8(*frame)) std::abort();
  if (!frame && frame.error().empty()) std::abort();
  // A frame the strict reader takes (no member twice) with keys written without escapes: the scan
  // must say what a parse of it says.
  if (!strict || text.find('\\') != std::string::npos) return 0;
  const auto doc = gax_json::parse(text);
  if (!doc) std::abort();
  // A record may also be read from an array of its fields: no member of it is a top-level key.
  if (!doc->is_object()) return 0;
  const auto& obj = doc->get_object();
  const auto* idv = obj.if_contains("id");
  const auto* method = obj.if_contains("method");
  const bool answer = obj.contains("result") || obj.contains("error");
  std::optional<gax_daemon_client::FrameAddress> want;
  // The reader keeps a non-negative integer as either kind.
  const auto id_of = [](const boost::json::value* v) -> std::optional<std::uint64_t> {
    if (v == nullptr) return std::nullopt;
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
  };
  if (const auto found = id_of(idv)) {
    const auto id = *found;
    if (method && method->is_string() && !answer) want = gax_daemon_client::FrameAddress{id, true};
    if ((!method || method->is_null()) && answer) want = gax_daemon_client::FrameAddress{id, false};
  }
  if (want.has_value() != to.has_value() || (want && (want->id != to->id || want->request != to->request)))
    std::abort();
  return 0;
}
