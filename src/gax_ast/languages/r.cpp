#include "gax_ast/languages/r.hpp"

namespace gax_ast::languages::r {

namespace {

std::optional<TSNode> child_at(TSNode node, std::uint32_t i) {
  if (i >= ts_node_child_count(node)) return std::nullopt;
  return ts_node_child(node, i);
}

Symbol documented(TSNode node, std::string_view source, std::string name, SymbolKind kind, std::string signature) {
  Symbol s = make_symbol(node, std::move(name), kind, std::move(signature));
  s.doc_comment = extract_doc_comment(node, source);
  return s;
}

std::string first_line(TSNode node, std::string_view source) {
  return std::string(first_line_of(node_text(node, source)));
}

}  // namespace

std::string extract_params(TSNode node, std::string_view source) {
  if (const auto p = field(node, "parameters")) return node_text(*p, source);
  if (const auto p = first_child_of(node, {"parameters"})) return node_text(*p, source);
  const std::string text = node_text(node, source);
  const auto open = text.find('(');
  const auto close = text.find(')');
  // A ")" before the first "(" has no list between them.
  if (open != std::string::npos && close != std::string::npos && open < close)
    return text.substr(open, close - open + 1);
  return "()";
}

bool extract_call_import(TSNode node, std::string_view source, std::vector<Import>& imports) {
  auto function = field(node, "function");
  if (!function) function = child_at(node, 0);
  if (!function) return false;
  const std::string name = node_text(*function, source);
  if (name != "library" && name != "require" && name != "source") return false;
  auto arguments = field(node, "arguments");
  if (!arguments) arguments = first_child_of(node, {"arguments"});
  if (!arguments) return false;
  bool appended = false;
  for_each_child(*arguments, [&](TSNode c) {
    if (appended || is(c, "(") || is(c, ")") || is(c, ",")) return;
    std::string candidate;
    if (is(c, "argument")) {
      for_each_child(c, [&](TSNode part) {
        if (!is(part, "(") && !is(part, ")") && !is(part, "=")) candidate = node_text(part, source);
      });
    } else {
      candidate = node_text(c, source);
    }
    std::string_view path = candidate;
    while (path.starts_with('"')) path.remove_prefix(1);
    while (path.ends_with('"')) path.remove_suffix(1);
    while (path.starts_with('\'')) path.remove_prefix(1);
    while (path.ends_with('\'')) path.remove_suffix(1);
    if (path.empty()) return;
    imports.push_back(make_import(node, std::string(path)));
    appended = true;
  });
  return appended;
}

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  auto& [symbols, imports] = out;
  for_each_item(ts_tree_root_node(tree), [&](TSNode node) {
    if (is(node, "call")) {
      extract_call_import(node, source, imports);
    } else if (is(node, "binary_operator")) {
      const auto op = child_at(node, 1);
      if (!op) return;
      const std::string op_text = node_text(*op, source);
      std::optional<TSNode> name_node, value;
      if (op_text == "=" || op_text == "<-" || op_text == "<<-") {
        name_node = child_at(node, 0);
        value = child_at(node, 2);
      } else if (op_text == "->" || op_text == "->>") {
        name_node = child_at(node, 2);
        value = child_at(node, 0);
      } else {
        return;
      }
      if (!name_node || !value) return;
      std::string name = node_text(*name_node, source);
      if (name.empty()) return;
      if (is(*value, "function_definition")) {
        std::string signature = name + " " + op_text + " function" + extract_params(*value, source);
        symbols.push_back(documented(node, source, std::move(name), SymbolKind::Function, std::move(signature)));
        return;
      }
      if (is(*value, "call")) {
        std::vector<Import> scratch;
        if (extract_call_import(*value, source, scratch)) return;
      }
      symbols.push_back(documented(node, source, std::move(name), SymbolKind::Variable, first_line(node, source)));
    } else if (is(node, "function_definition")) {
      symbols.push_back(documented(node, source, "<anonymous>", SymbolKind::Function, first_line(node, source)));
    }
  });
  return out;
}

}  // namespace gax_ast::languages::r
