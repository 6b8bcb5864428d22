// JSON Schema (draft 7) validation of JSON values, reporting each violation with its message and
// the JSON Pointer of the offending value. Patterns are matched in linear time.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "gax_json/value.hpp"

namespace gax_validator {

struct SchemaViolation {
  std::string message;
  std::string location;  // JSON Pointer into the instance; empty for the instance itself
};

class JsonSchema {
 public:
  // Fails with the parser's text when the document is not a usable schema.
  static std::expected<JsonSchema, std::string> compile(const gax_json::Value& schema);

  // Every violation, in the validator's order; empty when the instance is valid.
  std::vector<SchemaViolation> validate(const gax_json::Value& instance) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

// "/a/0/b~1c" from the validator's context ("<root>", "[a]", "[0]", "[b/c]").
std::string json_pointer(const std::vector<std::string>& context);

}  // namespace gax_validator
