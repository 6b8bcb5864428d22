#include "gax_auth/work_contexts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gax_auth/authority_hint.hpp"
#include "gax_base/file_env.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/private_file.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"

GAX_JSON_RECORD(gax_auth::WorkContextsFile, "WorkContextsFile",
                gax_json::field("schema", &gax_auth::WorkContextsFile::schema),
                gax_json::field("default", &gax_auth::WorkContextsFile::default_context), gax_json::deny_unknown_fields)

namespace gax_auth {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

gax_base::ForkSafeMutex& work_contexts_file_mutex() {
  static auto* const mu = new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
  return *mu;
}

std::expected<fs::path, std::string> work_contexts_path(const std::optional<fs::path>& root) {
  if (!root) return std::unexpected(std::string("GAX state root is unavailable (no GAX_HOME and no home directory)"));
  return *root / kWorkContextsFileName;
}

std::expected<std::optional<gax_context::WorkContext>, std::string> read_work_contexts(
    const std::optional<fs::path>& root) {
  using Result = std::expected<std::optional<gax_context::WorkContext>, std::string>;
  auto path = work_contexts_path(root);
  if (!path) return std::unexpected(path.error());
  const std::string p = path->string();
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Result(std::nullopt);
    return std::unexpected("read " + p + ": " + errno_text(errno));
  }
  gax_base::File file(fd);
  auto text = file.read_all();
  if (!text) return std::unexpected("read " + p + ": " + text.error().message());
  if (!gax_base::is_valid_utf8(*text)) return std::unexpected("read " + p + ": stream did not contain valid UTF-8");
  auto parsed = gax_json::from_str<WorkContextsFile>(*text);
  if (!parsed) return std::unexpected(p + " is not a valid work-context file: " + parsed.error().message());
  if (parsed->schema != 1) {
    return std::unexpected(p + " has schema " + std::to_string(parsed->schema) + ", this GAX understands 1");
  }
  if (!parsed->default_context) return Result(std::nullopt);
  if (auto ok = parsed->default_context->validate(); !ok) {
    return std::unexpected(p + " names an invalid default context: " + ok.error());
  }
  if (!parsed->default_context->organization_id) {
    return std::unexpected(p + " names a default with no organization; a default org must name one");
  }
  return Result(std::move(parsed->default_context));
}

std::string render_work_contexts(const WorkContextsFile& file) {
  std::string out = "{\n  \"schema\": " + std::to_string(file.schema);
  if (file.default_context) {
    out += ",\n  \"default\": ";
    std::string inner = gax_context::to_json_pretty(*file.default_context);
    for (char c : inner) {
      out += c;
      if (c == '\n') out += "  ";
    }
  }
  out += "\n}\n";
  return out;
}

std::expected<void, std::string> write_work_contexts(const std::optional<fs::path>& root, const WorkContextsFile& file,
                                                     gax_base::FileEnv* files) {
  auto path = work_contexts_path(root);
  if (!path) return std::unexpected(path.error());
  if (!path->has_parent_path()) return std::unexpected(path->string() + " has no parent directory");
  auto& env = files != nullptr ? *files : *gax_base::FileEnv::real();
  if (auto r = env.replace(*path, render_work_contexts(file)); !r)
    return std::unexpected("replace " + path->string() + ": " + r.error().message());
  return {};
}

}  // namespace gax_auth
