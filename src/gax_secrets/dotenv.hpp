// The reader of the product home's dotenv file ("env"): KEY=value lines with quotes, escapes,
// substitutions and comments. The file is only read; its entries never enter the environment.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gax_secrets {

// An environment variable's value when it is set and valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Told of each line that cannot be read or parsed: the number of its (first) physical line, from
// 1, and why; never its text, which may hold a secret.
using DotenvSkip = std::function<void(std::size_t line, std::string_view why)>;

// The value the file text `content` gives `key`: the first entry of that key, or nothing when that
// entry's value is empty or when no entry has the key. A line that cannot be read or parsed is
// skipped (and told to `skipped`): it gives no entry, and the lines after it are read as usual.
// `env` serves the substitutions.
std::optional<std::string> dotenv_value(std::string_view content, std::string_view key, const EnvLookup& env,
                                        const DotenvSkip& skipped = {});

}  // namespace gax_secrets
