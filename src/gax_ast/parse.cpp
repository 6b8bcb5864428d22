#include "gax_ast/parse.hpp"

#include <memory>

#include <tree_sitter/api.h>

#include "gax_ast/languages/languages.hpp"
#include "gax_base/clock.hpp"

namespace gax_ast {

namespace {

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

struct Reader {
  std::string_view source;
};

const char* read_source(void* payload, std::uint32_t byte_index, TSPoint, std::uint32_t* bytes_read) {
  const auto* r = static_cast<const Reader*>(payload);
  if (byte_index >= r->source.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<std::uint32_t>(r->source.size() - byte_index);
  return r->source.data() + byte_index;
}

struct Progress {
  const gax_base::Clock* clock;
  gax_base::Clock::MonotonicTime deadline;
  const std::function<bool()>* stop;
};

// Asked by the parser every so often; true abandons the parse.
bool past_limits(TSParseState* state) {
  const auto* p = static_cast<const Progress*>(state->payload);
  if (*p->stop && (*p->stop)()) return true;
  return p->clock->monotonic_now() >= p->deadline;
}

}  // namespace

std::optional<types::ParsedFile> parse(std::string_view source, types::Language language, const ParseLimits& limits) {
  if (source.size() > limits.max_source_bytes || source.size() > UINT32_MAX) return std::nullopt;
  const TSLanguage* grammar = languages::grammar(language);
  if (grammar == nullptr) return std::nullopt;
  const std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), grammar)) return std::nullopt;

  std::shared_ptr<gax_base::Clock> owned;
  const gax_base::Clock* clock = limits.clock;
  if (clock == nullptr) {
    owned = gax_base::system_clock();
    clock = owned.get();
  }
  Progress progress{clock, clock->monotonic_now() + limits.max_parse_time, &limits.stop};
  Reader reader{source};
  const TSInput input{&reader, read_source, TSInputEncodingUTF8, nullptr};
  const TSParseOptions options{&progress, past_limits};
  const std::unique_ptr<TSTree, TreeDeleter> tree(ts_parser_parse_with_options(parser.get(), nullptr, input, options));
  if (!tree) return std::nullopt;

  auto [symbols, imports] = languages::extract_symbols(language, tree.get(), source);
  return types::ParsedFile{std::move(symbols), std::move(imports), language};
}

}  // namespace gax_ast
