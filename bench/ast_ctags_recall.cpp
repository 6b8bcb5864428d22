// The share of universal-ctags' C or C++ functions the outline finds, on the same files, and the
// outline names that do not have the shape of a name (empty, white space, a line break, a type
// glued to the name). A measurement, not a test: ctags is the peer, run once over the whole list.
//   bench_ast_ctags_recall c|c++ [--limit N] [--show N] [--skip-cxx] PATH...
// A PATH is a file or a directory walked for headers and sources (C: .h .c; C++: also .hpp .hh
// .hxx .ipp .cc .cpp .cxx, and files without an extension under a directory named "include");
// files are taken in sorted order, the first N with --limit. --show prints N examples of missed
// functions and of misshapen names. --skip-cxx leaves out the files with a line that opens with
// "class", "template" or "namespace" (C++ headers named .h, which say nothing of the C outline).
// Two figures per language: ctags' function definitions (its
// default kind "f"), and definitions with prototypes ("f" and "p"). A ctags function counts as
// found when a Function or Method of the outline has its name (the last "::" part, white space
// aside) and a span that holds its line.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "gax_ast/parse.hpp"
#include "gax_ast/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using gax_ast::types::Language;
using gax_ast::types::Symbol;
using gax_ast::types::SymbolKind;

bool wanted(const fs::path& p, bool cpp) {
  const std::string ext = p.extension().string();
  if (ext == ".h" || ext == ".c") return ext == ".h" || !cpp;
  if (!cpp) return false;
  static const std::set<std::string> kCpp = {".hpp", ".hh", ".hxx", ".ipp", ".cc", ".cpp", ".cxx", ".tcc"};
  if (kCpp.count(ext)) return true;
  return ext.empty() && p.string().find("/include/") != std::string::npos;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool looks_like_cxx(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos) continue;
    const std::string_view t = std::string_view(line).substr(at);
    for (const std::string_view word : {"class", "template", "namespace"}) {
      if (t.starts_with(word) && (t.size() == word.size() ||
                                  !(std::isalnum(static_cast<unsigned char>(t[word.size()])) || t[word.size()] == '_')))
        return true;
    }
  }
  return false;
}

std::string without_space(std::string_view t) {
  std::string out;
  for (const char c : t)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

std::string last_part(const std::string& name) {
  // The part after the last "::" outside template arguments (an operator's "::" aside: none).
  int depth = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name.compare(i, 8, "operator") == 0) break;
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    if (depth == 0 && name[i] == ':' && name[i + 1] == ':') from = i + 2;
  }
  return without_space(std::string_view(name).substr(from));
}

struct Tag {
  std::string name;
  unsigned line;
  bool prototype;
};

// ctags over every file at once: "kind<TAB>line<TAB>file<TAB>name" per function and prototype.
std::map<std::string, std::vector<Tag>> run_ctags(const std::vector<fs::path>& files, bool cpp) {
  char list[] = "/tmp/gax_ctags_list_XXXXXX";
  const int fd = mkstemp(list);
  if (fd < 0) return {};
  close(fd);
  {
    std::ofstream out(list);
    for (const auto& f : files) out << f.string() << "\n";
  }
  const std::string lang = cpp ? "C++" : "C";
  const std::string cmd = "ctags -x --sort=no --language-force=" + lang + " --kinds-" + lang +
                          "=fp --_xformat='%K\t%n\t%F\t%N' -L " + list + " 2>/dev/null";
  std::map<std::string, std::vector<Tag>> tags;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string line;
  char buf[65536];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::vector<std::string> cols;
    std::size_t from = 0;
    for (int i = 0; i < 3; ++i) {
      const std::size_t tab = line.find('\t', from);
      if (tab == std::string::npos) break;
      cols.push_back(line.substr(from, tab - from));
      from = tab + 1;
    }
    if (cols.size() != 3) continue;
    tags[cols[2]].push_back(
        Tag{line.substr(from), static_cast<unsigned>(std::atoi(cols[1].c_str())), cols[0] == "prototype"});
  }
  const int status = pclose(p);
  unlink(list);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "ctags exited with status %d\n", status);
  return tags;
}

void collect(const std::vector<Symbol>& symbols, std::vector<const Symbol*>& out) {
  for (const auto& s : symbols) {
    out.push_back(&s);
    collect(s.children, out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::string(argv[1]) != "c" && std::string(argv[1]) != "c++")) {
    std::fprintf(stderr, "usage: %s c|c++ [--limit N] [--show N] PATH...\n", argv[0]);
    return 2;
  }
  const bool cpp = std::string(argv[1]) == "c++";
  std::size_t limit = SIZE_MAX, show = 0;
  bool skip_cxx = false;
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--limit" && i + 1 < argc) {
      limit = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--skip-cxx") {
      skip_cxx = true;
    } else if (a == "--show" && i + 1 < argc) {
      show = std::strtoull(argv[++i], nullptr, 10);
    } else if (fs::is_directory(a)) {
      std::vector<fs::path> found;
      for (auto it = fs::recursive_directory_iterator(a, fs::directory_options::skip_permission_denied);
           it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file() && !it->is_symlink() && wanted(it->path(), cpp)) found.push_back(it->path());
      }
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else {
      files.emplace_back(a);
    }
  }
  if (skip_cxx) std::erase_if(files, [](const fs::path& p) { return looks_like_cxx(read(p)); });
  if (files.size() > limit) files.resize(limit);
  if (std::system("ctags --version >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "ctags not found on PATH (Debian: universal-ctags)\n");
    return 1;
  }
  const auto tags = run_ctags(files, cpp);

  std::size_t total_f = 0, found_f = 0, total_fp = 0, found_fp = 0, names = 0, misshapen = 0, no_outline = 0;
  std::size_t shown_missed = 0, shown_bad = 0;
  for (const auto& file : files) {
    const std::string text = read(file);
    const auto parsed = gax_ast::parse(text, cpp ? Language::Cpp : Language::C);
    std::vector<const Symbol*> all;
    if (parsed) {
      collect(parsed->symbols, all);
    } else {
      ++no_outline;
    }
    std::multimap<std::string, const Symbol*> functions;
    for (const Symbol* s : all) {
      ++names;
      if (!gax_ast::testing::has_name_shape(*s)) {
        ++misshapen;
        if (shown_bad++ < show)
          std::printf("misshapen %s:%u %s\n", file.c_str(), s->span.start.first + 1,
                      gax_base::debug_quoted(s->name).c_str());
      }
      if (s->kind == SymbolKind::Function || s->kind == SymbolKind::Method) functions.emplace(last_part(s->name), s);
    }
    const auto it = tags.find(file.string());
    if (it == tags.end()) continue;
    for (const Tag& t : it->second) {
      bool found = false;
      const auto [lo, hi] = functions.equal_range(without_space(t.name));
      for (auto f = lo; f != hi && !found; ++f) {
        const auto& span = f->second->span;
        found = span.start.first + 1 <= t.line && t.line <= span.end.first + 1;
      }
      ++total_fp;
      found_fp += found;
      if (!t.prototype) {
        ++total_f;
        found_f += found;
      }
      if (!found && shown_missed++ < show)
        std::printf("missed %s:%u %s%s\n", file.c_str(), t.line, t.name.c_str(), t.prototype ? " (prototype)" : "");
    }
  }
  auto pct = [](std::size_t a, std::size_t b) {
    return b ? 100.0 * static_cast<double>(a) / static_cast<double>(b) : 0.0;
  };
  std::printf("%s: %zu files (%zu without an outline)\n", cpp ? "C++" : "C", files.size(), no_outline);
  std::printf("  ctags functions found:              %zu of %zu (%.1f%%)\n", found_f, total_f, pct(found_f, total_f));
  std::printf("  ctags functions+prototypes found:   %zu of %zu (%.1f%%)\n", found_fp, total_fp,
              pct(found_fp, total_fp));
  std::printf("  outline names misshapen:            %zu of %zu\n", misshapen, names);
  return 0;
}
