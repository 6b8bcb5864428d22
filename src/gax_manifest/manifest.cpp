#include "gax_manifest/manifest.hpp"

#include <toml++/toml.h>

#include <cstdio>
#include <limits>
#include <optional>

#include "gax_base/toml_string.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"
#include "gax_json/toml.hpp"
#include "gax_json/value.hpp"

using gax_json::field;
using namespace gax_manifest;

namespace {
bool empty_list(const std::vector<std::string>& v) { return v.empty(); }
bool empty_map(const CapabilityMap& m) { return m.empty(); }
}  // namespace

GAX_JSON_RECORD(AgentIdentity, "AgentIdentity", field("id", &AgentIdentity::id), field("name", &AgentIdentity::name),
                field("namespace", &AgentIdentity::namespace_), field("version", &AgentIdentity::version),
                field("description", &AgentIdentity::description), field("license", &AgentIdentity::license),
                field("homepage", &AgentIdentity::homepage))
GAX_JSON_RECORD(PublisherInfo, "PublisherInfo", field("key_id", &PublisherInfo::key_id),
                field("signature", &PublisherInfo::signature))
GAX_JSON_RECORD(RuntimeRequirements, "RuntimeRequirements",
                field("gax_min_version", &RuntimeRequirements::gax_min_version),
                field("bundle_format_version", &RuntimeRequirements::bundle_format_version).defaulted())
GAX_JSON_RECORD(LifecyclePolicy, "LifecyclePolicy", field("stateful", &LifecyclePolicy::stateful).defaulted(),
                field("persistence", &LifecyclePolicy::persistence),
                field("default_inference_complexity", &LifecyclePolicy::default_inference_complexity))
GAX_JSON_RECORD(CapabilityDeclarations, "CapabilityDeclarations",
                field("required", &CapabilityDeclarations::required).defaulted().skip_if(&empty_map),
                field("optional", &CapabilityDeclarations::optional).defaulted().skip_if(&empty_map),
                field("denied", &CapabilityDeclarations::denied).defaulted().skip_if(&empty_map))
GAX_JSON_ENUM(RestartPolicy, "RestartPolicy", (RestartPolicy::never, "never"),
              (RestartPolicy::on_failure, "on_failure"), (RestartPolicy::always, "always"))
GAX_JSON_RECORD(ExternalProcessTransport, "ExternalProcessTransport",
                field("work_context", &ExternalProcessTransport::work_context),
                field("command", &ExternalProcessTransport::command),
                field("interpreter", &ExternalProcessTransport::interpreter),
                field("sha256", &ExternalProcessTransport::sha256),
                field("binary_url", &ExternalProcessTransport::binary_url),
                field("health_url", &ExternalProcessTransport::health_url),
                field("args", &ExternalProcessTransport::args).defaulted(),
                field("cwd", &ExternalProcessTransport::cwd), field("env", &ExternalProcessTransport::env).defaulted(),
                field("restart", &ExternalProcessTransport::restart).defaulted(),
                field("max_restarts", &ExternalProcessTransport::max_restarts).defaulted(),
                field("backoff_secs", &ExternalProcessTransport::backoff_secs).defaulted(),
                field("auto_start", &ExternalProcessTransport::auto_start).defaulted(),
                field("token", &ExternalProcessTransport::token).defaulted(),
                field("method_allowlist", &ExternalProcessTransport::method_allowlist),
                field("capabilities", &ExternalProcessTransport::capabilities).defaulted().skip_if(&empty_list))
GAX_JSON_RECORD(PureData, "PureData")
GAX_JSON_TAGGED(TransportSpec, "TransportSpec", "kind", (PureData, "pure_data"),
                (ExternalProcessTransport, "external_process"))
GAX_JSON_RECORD(AgentManifest, "AgentManifest", field("agent", &AgentManifest::agent),
                field("publisher", &AgentManifest::publisher), field("runtime", &AgentManifest::runtime),
                field("lifecycle", &AgentManifest::lifecycle), field("transport", &AgentManifest::transport),
                field("capabilities", &AgentManifest::capabilities))

namespace gax_manifest {

std::string BundleError::message() const {
  switch (kind) {
    case Kind::invalid_toml: return "manifest is not valid TOML: " + detail;
    case Kind::invalid_json: return "manifest is not valid JSON: " + detail;
    case Kind::validation: return "manifest validation failed: " + detail;
    case Kind::signature_failed: return "signature verification failed: " + detail;
    case Kind::malformed_publisher_key: return "publisher key is malformed: " + detail;
    case Kind::missing_publisher: return "missing publisher info on signed manifest";
    case Kind::io: return "bundle I/O error: " + detail;
  }
  return detail;
}

std::expected<AgentManifest, gax_json::Error> manifest_from_json(std::string_view text) {
  return gax_json::from_str<AgentManifest>(text);
}

namespace {

std::string_view source_line(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  auto end = text.find('\n', start);
  auto out = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return out;
}

// "TOML parse error at line L, column C", then the source line with the span marked, then the problem.
std::string toml_error(std::string_view text, std::size_t line, std::size_t column, std::size_t width,
                       std::string_view problem) {
  if (line == 0) line = 1;
  if (column == 0) column = 1;
  const std::string l = std::to_string(line);
  const std::string pad(l.size(), ' ');
  std::string out = "TOML parse error at line " + l + ", column " + std::to_string(column) + "\n";
  out += pad + " |\n";
  out += l + " | " + std::string(source_line(text, line)) + "\n";
  out += pad + " | " + std::string(column - 1, ' ') + std::string(width == 0 ? 1 : width, '^') + "\n";
  out += std::string(problem) + "\n";
  return out;
}

// Where a section reader failed: the section whose own reading gives the same fault.
template <class S>
bool section_fails_with(const gax_json::Value& v, const std::string& text) {
  auto r = gax_json::from_value<S>(v);
  return !r && r.error().text == text;
}

// The TOML parser of this platform asserts (and, built without assertions, runs into undefined
// behaviour) on a table header whose key starts with something a key cannot start with ("[\n",
// "[=", "[."), and its test for Unicode white space reaches an unreachable branch for most
// non-ASCII characters. So the parser is only ever given ASCII text: a small scan that follows
// strings, comments and arrays refuses such headers and non-ASCII text outside strings (where TOML
// allows none anyway), writes non-ASCII characters of strings as \u / \U escapes (a literal string
// holding one becomes the equivalent basic string) and blanks them in comments.
struct HeaderFault {
  std::size_t line, column;
  const char* problem;
};

void append_escape(std::string& out, char32_t cp) {
  char buf[16];
  if (cp <= 0xFFFF) {
    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(cp));
  }
  out += buf;
}

// The code point of the multi-byte UTF-8 sequence at text[i] and its length; 0 length when
// malformed.
std::pair<char32_t, std::size_t> utf8_at(std::string_view text, std::size_t i) {
  const int n = gax_base::utf8_sequence_length(text, i);
  if (n < 2) return {0, 0};
  std::size_t pos = i;
  return {gax_base::next_code_point(text, pos), static_cast<std::size_t>(n)};
}

std::expected<std::string, HeaderFault> ascii_toml(std::string_view text) {
  auto key_start = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '"' || c == '\'' || c == ']';
  };
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0, line = 1, line_start = 0;
  int depth = 0;                                             // open arrays of a value
  bool at_start = true;                                      // only white space so far on this line, outside any value
  if (text.starts_with("\xEF\xBB\xBF")) i = line_start = 3;  // a byte-order mark
  auto fault = [&](std::size_t at, const char* problem) {
    return std::unexpected(HeaderFault{line, at - line_start + 1, problem});
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      out.push_back(c);
      ++i;
      ++line;
      line_start = i;
      if (depth == 0) at_start = true;
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') {
        out.push_back(static_cast<unsigned char>(text[i]) >= 0x80 ? '?' : text[i]);
        ++i;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      const bool multi = text.substr(i, 3) == (c == '"' ? std::string_view("\"\"\"") : std::string_view("'''"));
      const std::size_t open = multi ? 3 : 1;
      const std::string_view delim = text.substr(i, open);
      // Find the end first: a literal string holding non-ASCII text is written as a basic one.
      std::size_t j = i + open;
      bool non_ascii = false;
      while (j < text.size()) {
        if (c == '"' && text[j] == '\\') {
          j += 2;
          continue;
        }
        if (text.substr(j, open) == delim) break;
        if (text[j] == '\n' && !multi) break;
        if (static_cast<unsigned char>(text[j]) >= 0x80) non_ascii = true;
        ++j;
      }
      if (j > text.size()) j = text.size();
      const bool closed = j < text.size() && text.substr(j, open) == delim;
      const bool to_basic = c == '\'' && non_ascii;
      const std::string_view written = to_basic ? (multi ? std::string_view("\"\"\"") : std::string_view("\"")) : delim;
      out += written;
      for (std::size_t k = i + open; k < j;) {
        const char d = text[k];
        if (static_cast<unsigned char>(d) >= 0x80) {
          auto [cp, n] = utf8_at(text, k);
          if (n == 0) {
            out.push_back(d);  // malformed UTF-8: the parser refuses it
            ++k;
            continue;
          }
          append_escape(out, cp);
          k += n;
          continue;
        }
        if (d == '\n') {
          ++line;
          line_start = k + 1;
        }
        if (to_basic && (d == '\\' || d == '"')) out.push_back('\\');
        out.push_back(d);
        ++k;
      }
      if (closed) out += written;
      i = closed ? j + open : j;
      at_start = false;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) return fault(i, "unexpected character outside a string");
    if (c == '[' && at_start && depth == 0) {
      std::size_t j = i + 1;
      if (j < text.size() && text[j] == '[') ++j;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      if (j >= text.size() || !key_start(text[j])) return fault(j, "invalid table header: expected a key");
      out += text.substr(i, j - i);
      at_start = false;
      i = j;
      continue;
    }
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    if (c != ' ' && c != '\t' && c != '\r') at_start = false;
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace

std::expected<AgentManifest, BundleError> AgentManifest::from_toml_str(std::string_view text) {
  auto ascii = ascii_toml(text);
  if (!ascii) {
    return std::unexpected(
        BundleError{BundleError::Kind::invalid_toml,
                    toml_error(text, ascii.error().line, ascii.error().column, 1, ascii.error().problem)});
  }
  toml::table root;
  auto fail = [&](const toml::parse_error& e) {
    const auto& src = e.source();
    std::size_t width = 1;
    if (src.end.line == src.begin.line && src.end.column > src.begin.column) width = src.end.column - src.begin.column;
    return BundleError{BundleError::Kind::invalid_toml,
                       toml_error(text, src.begin.line, src.begin.column, width, e.description())};
  };
#if TOML_EXCEPTIONS
  try {
    root = toml::parse(*ascii);
  } catch (const toml::parse_error& e) {
    return std::unexpected(fail(e));
  }
#else
  toml::parse_result parsed = toml::parse(*ascii);
  if (!parsed) return std::unexpected(fail(parsed.error()));
  root = std::move(parsed.table());
#endif
  const gax_json::Value value = gax_json::toml_to_json(root);
  auto read = gax_json::from_value<AgentManifest>(value);
  if (read) return std::move(*read);
  // Place the fault at the section it came from (the document's start when it is the document's own).
  std::size_t line = 1, column = 1;
  const std::string& problem = read.error().text;
  const auto& obj = value.as_object();
  auto locate = [&](std::string_view key, auto tag) {
    using S = decltype(tag);
    auto it = obj.find(key);
    if (it == obj.end() || line != 1 || column != 1) return;
    if (!section_fails_with<S>(it->value(), problem)) return;
    if (const auto* node = root.get(key)) {
      line = node->source().begin.line;
      column = node->source().begin.column;
    }
  };
  locate("agent", AgentIdentity{});
  locate("publisher", PublisherInfo{});
  locate("runtime", RuntimeRequirements{});
  locate("lifecycle", LifecyclePolicy{});
  locate("transport", TransportSpec{});
  locate("capabilities", CapabilityDeclarations{});
  return std::unexpected(BundleError{BundleError::Kind::invalid_toml, toml_error(text, line, column, 1, problem)});
}

namespace {

void toml_key(std::string& out, std::string_view k) {
  bool bare = !k.empty();
  for (unsigned char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      bare = false;
      break;
    }
  }
  if (bare) {
    out += k;
  } else {
    gax_base::append_toml_string(out, k);
  }
}

void toml_array(std::string& out, const std::vector<std::string>& v) {
  if (v.size() < 2) {
    out += "[";
    if (!v.empty()) gax_base::append_toml_string(out, v[0]);
    out += "]";
    return;
  }
  out += "[\n";
  for (const auto& s : v) {
    out += "    ";
    gax_base::append_toml_string(out, s);
    out += ",\n";
  }
  out += "]";
}

class TomlDoc {
 public:
  void header(std::string_view name) {
    if (!out_.empty()) out_ += "\n";
    out_ += "[";
    out_ += name;
    out_ += "]\n";
  }
  void str(std::string_view key, std::string_view v) {
    toml_key(out_, key);
    out_ += " = ";
    gax_base::append_toml_string(out_, v);
    out_ += "\n";
  }
  void opt(std::string_view key, const std::optional<std::string>& v) {
    if (v) str(key, *v);
  }
  void raw(std::string_view key, std::string_view v) {
    toml_key(out_, key);
    out_ += " = ";
    out_ += v;
    out_ += "\n";
  }
  void list(std::string_view key, const std::vector<std::string>& v) {
    toml_key(out_, key);
    out_ += " = ";
    toml_array(out_, v);
    out_ += "\n";
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

const char* restart_name(RestartPolicy p) {
  switch (p) {
    case RestartPolicy::never: return "never";
    case RestartPolicy::on_failure: return "on_failure";
    case RestartPolicy::always: return "always";
  }
  return "on_failure";
}

}  // namespace

std::expected<std::string, BundleError> AgentManifest::to_toml_string() const {
  TomlDoc doc;
  doc.header("agent");
  doc.str("id", agent.id);
  doc.str("name", agent.name);
  doc.opt("namespace", agent.namespace_);
  doc.opt("version", agent.version);
  doc.opt("description", agent.description);
  doc.opt("license", agent.license);
  doc.opt("homepage", agent.homepage);
  if (publisher) {
    doc.header("publisher");
    doc.opt("key_id", publisher->key_id);
    doc.opt("signature", publisher->signature);
  }
  if (runtime) {
    doc.header("runtime");
    doc.opt("gax_min_version", runtime->gax_min_version);
    doc.raw("bundle_format_version", std::to_string(runtime->bundle_format_version));
  }
  if (lifecycle) {
    doc.header("lifecycle");
    doc.raw("stateful", lifecycle->stateful ? "true" : "false");
    doc.opt("persistence", lifecycle->persistence);
    doc.opt("default_inference_complexity", lifecycle->default_inference_complexity);
  }
  doc.header("transport");
  if (is_pure_data()) {
    doc.str("kind", "pure_data");
  } else {
    const auto& t = *external();
    if (t.backoff_secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(BundleError{BundleError::Kind::invalid_toml, "out-of-range value for u64 type"});
    }
    doc.str("kind", "external_process");
    doc.opt("command", t.command);
    doc.opt("interpreter", t.interpreter);
    doc.opt("sha256", t.sha256);
    doc.opt("binary_url", t.binary_url);
    doc.opt("health_url", t.health_url);
    doc.list("args", t.args);
    doc.opt("cwd", t.cwd);
    doc.str("restart", restart_name(t.restart));
    doc.raw("max_restarts", std::to_string(t.max_restarts));
    doc.raw("backoff_secs", std::to_string(t.backoff_secs));
    doc.raw("auto_start", t.auto_start ? "true" : "false");
    doc.str("token", t.token);
    if (t.method_allowlist) doc.list("method_allowlist", *t.method_allowlist);
    if (!t.capabilities.empty()) doc.list("capabilities", t.capabilities);
    if (t.work_context) {
      doc.header("transport.work_context");
      doc.str("api_base", t.work_context->api_base);
      doc.str("account_id", t.work_context->account_id);
      doc.opt("organization_id", t.work_context->organization_id);
    }
    doc.header("transport.env");
    for (const auto& [k, v] : t.env) doc.str(k, v);
  }
  if (capabilities) {
    const auto& c = *capabilities;
    if (c.required.empty() && c.optional.empty() && c.denied.empty()) {
      doc.header("capabilities");
    } else {
      auto map = [&](std::string_view name, const CapabilityMap& m) {
        if (m.empty()) return;
        doc.header("capabilities." + std::string(name));
        for (const auto& [ns, names] : m) doc.list(ns, names);
      };
      map("required", c.required);
      map("optional", c.optional);
      map("denied", c.denied);
    }
  }
  return doc.take();
}

}  // namespace gax_manifest
