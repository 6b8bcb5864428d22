// Boost.JSON's reading of a document with its numbers read to the nearest double.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/system_error.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>

#include "gax_json/value.hpp"

namespace gax_json {

namespace {

// The handler Boost.JSON's own parser uses, except for numbers: the parser computes a double from
// at most 19 significant digits and powers of ten of its own, which misses the nearest double by
// a unit in the last place for about one number in ten, including the shortest digits its own
// writer gives. The number's text comes with it, and std::from_chars rounds that correctly. The
// whole document goes to the parser in one call, so a number's text is never split into parts (the
// parser does that only when it waits for more input).
struct InOrderHandler {
  static constexpr std::size_t max_object_size = Object::max_size();
  static constexpr std::size_t max_array_size = Array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack st;

  using ec_t = boost::json::error_code;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t n, ec_t&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t n, ec_t&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, ec_t&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, ec_t&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view, ec_t&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, ec_t&) {
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, ec_t&) {
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view s, ec_t&) {
    double exact = 0;
    // Out of range: the parser's own answer stands (an infinity or a zero of the number's sign).
    if (const auto r = std::from_chars(s.data(), s.data() + s.size(), exact); r.ec == std::errc{}) d = exact;
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
  bool on_comment(boost::json::string_view, ec_t&) { return true; }
};

}  // namespace

Value parse_in_order(std::string_view text, boost::system::error_code& ec, const boost::json::parse_options& options) {
  boost::json::basic_parser<InOrderHandler> p(options);
  p.handler().st.reset();
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) return nullptr;
  return p.handler().st.release();
}

Value parse_in_order(std::string_view text) {
  boost::system::error_code ec;
  Value v = parse_in_order(text, ec);
  if (ec) throw boost::json::system_error(ec);
  return v;
}

}  // namespace gax_json
