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
  const gax_base::Clock* clock;  // null: no deadline
  gax_base::Clock::MonotonicTime deadline;
  const std::function<bool()>* stop;
};

// Asked by the parser every so often; true abandons the parse.
bool past_limits(TSParseState* state) {
  const auto* p = static_cast<const Progress*>(state->payload);
  if (*p->stop && (*p->stop)()) return true;
  return p->clock != nullptr && p->clock->monotonic_now() >= p->deadline;
}

}  // namespace

std::chrono::milliseconds ParseLimits::time_limit(std::size_t bytes) const {
  // Whole milliseconds per byte would round the allowance away: count in microseconds per MiB.
  const auto per_mib_us = std::chrono::duration_cast<std::chrono::microseconds>(parse_time_per_mib).count();
  const auto per_byte = static_cast<long double>(per_mib_us) / static_cast<long double>(std::size_t{1} << 20);
  const long double grown = per_byte * static_cast<long double>(bytes) / 1000.0L;
  constexpr long double kMost = 24.0L * 3600 * 1000;  // a day: beyond any parse, and no overflow
  const long double total = static_cast<long double>(base_parse_time.count()) + grown;
  return std::chrono::milliseconds(static_cast<std::int64_t>(total < kMost ? total : kMost));
}

std::optional<types::ParsedFile> parse(std::string_view source, types::Language language, const ParseLimits& limits) {
  if (source.size() > limits.max_source_bytes || source.size() > UINT32_MAX) return std::nullopt;
  const TSLanguage* grammar = languages::grammar(language);
  if (grammar == nullptr) return std::nullopt;
  const std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), grammar)) return std::nullopt;

  const gax_base::Clock* clock = limits.clock;
  Progress progress{clock, {}, &limits.stop};
  if (clock != nullptr) progress.deadline = clock->monotonic_now() + limits.time_limit(source.size());
  Reader reader{source};
  const TSInput input{&reader, read_source, TSInputEncodingUTF8, nullptr};
  const TSParseOptions options{&progress, past_limits};
  const std::unique_ptr<TSTree, TreeDeleter> tree(ts_parser_parse_with_options(parser.get(), nullptr, input, options));
  if (!tree) return std::nullopt;

  auto [symbols, imports] = languages::extract_symbols(language, tree.get(), source);
  return types::ParsedFile{std::move(symbols), std::move(imports), language};
}

}  // namespace gax_ast
