// Generic JSON values: Boost.JSON values with this system's writing, equality and diagnostic form.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "gax_json/json.hpp"

namespace gax_json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// Compact JSON; object keys in ascending byte order at every depth; floats as write_f64; non-finite -> null.
std::string write(const Value& v);
void write(std::string& out, const Value& v);

// Shortest digits that read back to the same value, laid out with a fraction or exponent:
// 1.0, 0.1, 100000.0, 1e16, 1.5e-7, -0.0, 1e300. Non-finite -> "null".
std::string write_f64(double v);
std::string write_f32(float v);

// JSON equality: numbers equal only in the same representation (uint64, int64, double), objects
// equal whatever their member order, arrays element-wise.
bool equal(const Value& a, const Value& b);
// The same, with two numbers equal where `same_number` says.
bool equal(const Value& a, const Value& b, bool (*same_number)(const Value&, const Value&));

// Diagnostic form: Null, Bool(true), Number(5), Number(1.5), String("a\"b"), Array [Number(1), Null],
// Object {"a": Number(1)} (members sorted by key).
std::string debug_string(const Value& v);

// Strict parse of one document (the reader's errors); objects come back with their members sorted by
// key, and a repeated key keeps its last value.
std::expected<Value, Error> parse(std::string_view text);

// Boost.JSON's reading of one document (members in written order, a repeated key kept as it keeps
// it, its errors and limits), with each number that is not an integer of 64 bits read to the double
// nearest its digits, so that what a correct writer wrote reads back as it was. Null on an error.
Value parse_in_order(std::string_view text, boost::system::error_code& ec,
                     const boost::json::parse_options& options = {});
// The same for text of this system's own writing: an error throws boost::system::system_error.
Value parse_in_order(std::string_view text);

// Deep copy with object members in byte order of their keys.
Value sorted(const Value& v);

}  // namespace gax_json
