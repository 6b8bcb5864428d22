// The reader of the product home's dotenv file ("env"): KEY=value lines with quotes, escapes,
// substitutions and comments. The file is only read; its entries never enter the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gax_secrets {

// An environment variable's value when it is set and valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The value the file text `content` gives `key`: the first entry of that key, or nothing when that
// entry's value is empty, when no entry has the key, or when a line before it cannot be read or
// parsed (a parse error hides every later line). `env` serves the substitutions.
std::optional<std::string> dotenv_value(std::string_view content, std::string_view key, const EnvLookup& env);

}  // namespace gax_secrets
