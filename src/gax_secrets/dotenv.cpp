#include "gax_secrets/dotenv.hpp"

#include <map>

#include "gax_base/unicode.hpp"

namespace gax_secrets {
namespace {

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }
bool is_space_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

// One logical line, or the end of the file, or a line that cannot be read.
struct LogicalLine {
  enum class Kind { line, end, error } kind = Kind::end;
  std::string_view text;   // without its trailing line feed and the carriage return before it
  std::size_t number = 0;  // of its first physical line, from 1
  std::string_view why;    // error: why it cannot be read
};

class LineReader {
 public:
  explicit LineReader(std::string_view content) : content_(content) {}

  LogicalLine next() {
    if (pos_ >= content_.size()) return {};
    const std::size_t start = pos_;
    number_ = next_number_;
    enum class State { out, single, dbl } state = State::out;
    bool escaped = false;
    bool first_physical = true;
    for (;;) {
      std::size_t nl = content_.find('\n', pos_);
      std::size_t end = nl == std::string_view::npos ? content_.size() : nl + 1;
      std::string_view physical = content_.substr(pos_, end - pos_);
      pos_ = end;
      ++next_number_;
      // A comment line stands alone, whatever quotes it holds; a continuation line that begins
      // with "#" is part of the open value.
      std::size_t first = physical.find_first_not_of(" \t");
      if (first_physical && first != std::string_view::npos && physical[first] == '#') {
        return finish(start, end, false, false, nl == std::string_view::npos);
      }
      first_physical = false;
      bool cut = false;
      char prev = '\0';
      for (char c : physical) {
        if (cut) break;
        switch (state) {
          case State::out:
            if (escaped) {
              escaped = false;
            } else if (c == '\\') {
              escaped = true;
            } else if (c == '\'') {
              state = State::single;
            } else if (c == '"') {
              state = State::dbl;
            } else if (c == '#' && is_blank_char(prev)) {
              cut = true;
            }
            break;
          case State::single:
            if (c == '\'') state = State::out;
            break;
          case State::dbl:
            if (escaped) {
              escaped = false;
            } else if (c == '\\') {
              escaped = true;
            } else if (c == '"') {
              state = State::out;
            }
            break;
        }
        prev = c;
      }
      if (!cut && state != State::out) {
        if (pos_ >= content_.size()) return error("the file ends inside an open quote");
        continue;
      }
      return finish(start, end, escaped && !cut, true, nl == std::string_view::npos);
    }
  }

 private:
  LogicalLine finish(std::size_t start, std::size_t end, bool ends_escaped, bool check_tail, bool no_newline) {
    std::string_view text = content_.substr(start, end - start);
    if (!gax_base::is_valid_utf8(text)) return error("it is not valid UTF-8");
    if (no_newline && check_tail) {
      if (ends_escaped) return error("the file ends after a backslash");
      if (!text.empty() && is_space_char(text.back())) return error("the file ends in white space");
    }
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return {LogicalLine::Kind::line, text, number_, {}};
  }

  LogicalLine error(std::string_view why) const { return {LogicalLine::Kind::error, {}, number_, why}; }

  std::string_view content_;
  std::size_t pos_ = 0;
  std::size_t number_ = 0;
  std::size_t next_number_ = 1;
};

struct Entry {
  std::string key;
  std::string value;
};

enum class Parsed { entry, none, error };

class EntryParser {
 public:
  EntryParser(const EnvLookup& env, const std::map<std::string, std::string, std::less<>>& earlier)
      : env_(env), earlier_(earlier) {}

  Parsed parse(std::string_view line, Entry& out) {
    while (!line.empty() && is_space_char(line.back())) line.remove_suffix(1);
    s_ = line;
    i_ = 0;
    skip_blanks();
    if (i_ >= s_.size() || s_[i_] == '#') return Parsed::none;
    std::string key;
    if (!read_key(key)) return Parsed::error;
    skip_blanks();
    if (key == "export" && (i_ >= s_.size() || s_[i_] != '=')) {
      if (!read_key(key)) return Parsed::error;
      skip_blanks();
    }
    if (i_ >= s_.size() || s_[i_] != '=') return Parsed::error;
    ++i_;
    skip_blanks();
    out.key = std::move(key);
    out.value.clear();
    if (i_ >= s_.size() || s_[i_] == '#') return Parsed::entry;
    return read_value(out.value) ? Parsed::entry : Parsed::error;
  }

 private:
  void skip_blanks() {
    while (i_ < s_.size() && is_space_char(s_[i_])) ++i_;
  }

  bool read_key(std::string& key) {
    if (i_ >= s_.size() || !is_key_start(s_[i_])) return false;
    std::size_t b = i_;
    while (i_ < s_.size() && is_key_char(s_[i_])) ++i_;
    key.assign(s_.substr(b, i_ - b));
    return true;
  }

  bool read_value(std::string& value) {
    enum class State { out, single, dbl } state = State::out;
    while (i_ < s_.size()) {
      char c = s_[i_];
      switch (state) {
        case State::out:
          if (is_blank_char(c)) {
            // The value ends; only blanks and a comment may follow.
            while (i_ < s_.size() && is_blank_char(s_[i_])) ++i_;
            return i_ >= s_.size() || s_[i_] == '#';
          }
          if (c == '\'') {
            state = State::single;
            ++i_;
          } else if (c == '"') {
            state = State::dbl;
            ++i_;
          } else if (c == '\\') {
            if (!escape(value)) return false;
          } else if (c == '$') {
            if (!substitute(value)) return false;
          } else {
            value += c;
            ++i_;
          }
          break;
        case State::single:
          if (c == '\'') {
            state = State::out;
          } else {
            value += c;
          }
          ++i_;
          break;
        case State::dbl:
          if (c == '"') {
            state = State::out;
            ++i_;
          } else if (c == '\\') {
            if (!escape(value)) return false;
          } else if (c == '$') {
            if (!substitute(value)) return false;
          } else {
            value += c;
            ++i_;
          }
          break;
      }
    }
    return state == State::out;
  }

  bool escape(std::string& value) {
    if (i_ + 1 >= s_.size()) return false;
    char n = s_[i_ + 1];
    switch (n) {
      case '\\':
      case '\'':
      case '"':
      case '$':
      case ' ': value += n; break;
      case 'n': value += '\n'; break;
      default: return false;
    }
    i_ += 2;
    return true;
  }

  bool substitute(std::string& value) {
    ++i_;  // the dollar sign
    std::string name;
    if (i_ < s_.size() && s_[i_] == '{') {
      std::size_t close = s_.find('}', i_ + 1);
      if (close == std::string_view::npos) return false;
      name.assign(s_.substr(i_ + 1, close - i_ - 1));
      i_ = close + 1;
      value += variable(name);
      return true;
    }
    while (i_ < s_.size()) {
      std::size_t p = i_;
      bool valid = true;
      char32_t cp = gax_base::next_code_point(s_, p, valid);
      if (!valid || !(gax_base::is_alphabetic(cp) || gax_base::is_numeric(cp))) break;
      name.append(s_.substr(i_, p - i_));
      i_ = p;
    }
    value += variable(name);
    // The character that ends the run is a literal of the value, whatever it is (a quote or a
    // blank too), unless it starts another substitution.
    if (i_ < s_.size() && s_[i_] != '$') {
      std::size_t p = i_;
      bool valid = true;
      gax_base::next_code_point(s_, p, valid);
      value.append(s_.substr(i_, p - i_));
      i_ = p;
    }
    return true;
  }

  // The environment's value, else the last earlier line's, else nothing.
  std::string variable(const std::string& name) const {
    if (auto v = env_(name)) return std::move(*v);
    if (auto it = earlier_.find(name); it != earlier_.end()) return it->second;
    return {};
  }

  const EnvLookup& env_;
  const std::map<std::string, std::string, std::less<>>& earlier_;
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::string> dotenv_value(std::string_view content, std::string_view key, const EnvLookup& env,
                                        const DotenvSkip& skipped) {
  LineReader lines(content);
  std::map<std::string, std::string, std::less<>> earlier;
  EntryParser parser(env, earlier);
  auto skip = [&](const LogicalLine& line, std::string_view why) {
    if (skipped) skipped(line.number, why);
  };
  for (;;) {
    LogicalLine line = lines.next();
    if (line.kind == LogicalLine::Kind::end) return std::nullopt;
    // One line that cannot be read costs that line alone: the lines after it are still read.
    if (line.kind == LogicalLine::Kind::error) {
      skip(line, line.why);
      continue;
    }
    Entry entry;
    switch (parser.parse(line.text, entry)) {
      case Parsed::error: skip(line, "it is not a KEY=value entry this reader can parse"); continue;
      case Parsed::none: continue;
      case Parsed::entry: break;
    }
    if (entry.key == key) {
      if (entry.value.empty()) return std::nullopt;
      return std::move(entry.value);
    }
    earlier[entry.key] = std::move(entry.value);
  }
}

}  // namespace gax_secrets
