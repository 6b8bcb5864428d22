// TOML basic strings ("..."), written the one way every TOML file of this system writes them.
#pragma once

#include <string>
#include <string_view>

namespace gax_base {

// The text as a TOML basic string, quotes included: '"' and '\' escaped with a backslash,
// backspace, tab, newline, form feed and carriage return as \b \t \n \f \r, every other control
// character and DEL as \u00XX (upper-case hex; TOML allows neither raw). Other bytes are kept as
// they are: the text is expected to be UTF-8, as a TOML file must be.
std::string toml_string(std::string_view text);
void append_toml_string(std::string& out, std::string_view text);

}  // namespace gax_base
