// Outline extraction (gax_ast::parse) over a generated corpus of a few MB per run, against
// universal-ctags (`ctags -x`) over the same files in the same run, and against a bare tree-sitter
// parse of the same texts (the floor: no extraction at all). Prints, per language and in total,
// the best of several rounds and the ratios: outline vs ctags (aim: 2x ahead) and outline vs bare
// parse (aim: within 1.3x).
//   bench_ast_outline [rounds]      (ctags from PATH; skipped with a note when absent)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "gax_ast/languages/languages.hpp"
#include "gax_ast/parse.hpp"

namespace {

namespace fs = std::filesystem;
using gax_ast::types::Language;

struct Corpus {
  const char* name;  // as ctags names the language
  const char* ext;
  Language language;
  std::function<std::string(int)> unit;  // one generated top-level chunk
};

std::string n(int i) { return std::to_string(i); }

const Corpus kCorpora[] = {
    {"Rust", "rs", Language::Rust,
     [](int i) {
       return "/// Item " + n(i) + ".\npub struct S" + n(i) + " { a: u32, b: String }\nimpl S" + n(i) +
              " {\n    pub fn get(&self) -> u32 { self.a + " + n(i) +
              " }\n    fn set(&mut self, v: u32) { self.a = v; }\n}\n"
              "pub fn f" +
              n(i) + "(x: u32) -> u32 {\n    let y = x * 2;\n    if y > 10 { y - 1 } else { y + 1 }\n}\n";
     }},
    {"Python", "py", Language::Python,
     [](int i) {
       return "class C" + n(i) + "(Base):\n    \"\"\"Doc.\"\"\"\n    def get(self, x):\n        return x + " + n(i) +
              "\n    @property\n    def value(self):\n        return self._v\n\ndef f" + n(i) +
              "(a, b=1):\n    total = a + b\n    for k in range(3):\n        total += k\n    return total\n\nLIMIT_" +
              n(i) + " = " + n(i) + "\n";
     }},
    {"TypeScript", "ts", Language::TypeScript,
     [](int i) {
       return "export interface I" + n(i) + " { a: number; b: string }\nexport class C" + n(i) + " implements I" +
              n(i) + " {\n  a = 1;\n  b = 'x';\n  get(x: number): number { return x + " + n(i) +
              "; }\n}\nexport function f" + n(i) +
              "(x: number): number {\n  const y = x * 2;\n  return y > 10 ? y - 1 : y + 1;\n}\n";
     }},
    {"JavaScript", "js", Language::JavaScript,
     [](int i) {
       return "class C" + n(i) + " extends Base {\n  constructor() { super(); this.a = 1; }\n  get(x) { return x + " +
              n(i) + "; }\n}\nfunction f" + n(i) +
              "(x) {\n  const y = x * 2;\n  return y > 10 ? y - 1 : y + 1;\n}\nconst g" + n(i) +
              " = (a, b) => a + b;\n";
     }},
    {"Go", "go", Language::Go,
     [](int i) {
       return "// S" + n(i) + " holds two values.\ntype S" + n(i) + " struct {\n\tA int\n\tB string\n}\n\nfunc (s *S" +
              n(i) + ") Get() int { return s.A + " + n(i) + " }\n\nfunc F" + n(i) +
              "(x int) int {\n\ty := x * 2\n\tif y > 10 {\n\t\treturn y - 1\n\t}\n\treturn y + 1\n}\n\n";
     }},
    {"C", "c", Language::C,
     [](int i) {
       return "struct s" + n(i) + " { int a; int b; };\n#define MAX_" + n(i) + " " + n(i) + "\nint f" + n(i) +
              "(int x) {\n    int y = x * 2;\n    return y > 10 ? y - 1 : y + 1;\n}\n";
     }},
    {"Java", "java", Language::Java,
     [](int i) {
       return "class C" + n(i) + " {\n    private int a = " + n(i) + ";\n    public C" + n(i) +
              "() { }\n    public int get(int x) { return x + a; }\n    void set(int v) { a = v; }\n}\n";
     }},
    {"Ruby", "rb", Language::Ruby,
     [](int i) {
       return "class C" + n(i) + " < Base\n  def get(x)\n    x + " + n(i) +
              "\n  end\n  def self.make\n    new\n  end\nend\nLIMIT_" + n(i) + " = " + n(i) + "\n";
     }},
};

constexpr std::size_t kBytesPerLanguage = 600 * 1024;
constexpr std::size_t kBytesPerFile = 24 * 1024;

struct Files {
  std::vector<fs::path> paths;
};

Files write_corpus(const fs::path& dir, const Corpus& c) {
  Files files;
  std::size_t total = 0;
  int unit = 0;
  for (int f = 0; total < kBytesPerLanguage; ++f) {
    std::string text;
    while (text.size() < kBytesPerFile) text += c.unit(unit++);
    const fs::path p = dir / (std::string("f") + n(f) + "." + c.ext);
    std::ofstream(p, std::ios::binary) << text;
    files.paths.push_back(p);
    total += text.size();
  }
  return files;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class F>
double best_of(int rounds, F&& f) {
  double best = 1e99;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Both measured loops read the files from disk (the page cache after the first round), as ctags
// does.
double outline_seconds(const Corpus& c, const Files& files, int rounds, std::size_t& symbols) {
  return best_of(rounds, [&] {
    symbols = 0;
    for (const auto& p : files.paths) {
      const std::string text = read(p);
      const auto parsed = gax_ast::parse(text, c.language);
      if (parsed) symbols += parsed->symbols.size();
    }
  });
}

double bare_seconds(const Corpus& c, const Files& files, int rounds) {
  return best_of(rounds, [&] {
    for (const auto& p : files.paths) {
      const std::string text = read(p);
      TSParser* parser = ts_parser_new();
      ts_parser_set_language(parser, gax_ast::languages::grammar(c.language));
      TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
      ts_tree_delete(tree);
      ts_parser_delete(parser);
    }
  });
}

double ctags_seconds(const Corpus& c, const fs::path& dir, int rounds) {
  const std::string cmd =
      std::string("ctags -x --sort=no --languages=") + c.name + " -R " + dir.string() + " >/dev/null 2>&1";
  return best_of(rounds, [&] {
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ctags failed: %s\n", cmd.c_str());
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const bool have_ctags = std::system("ctags --version >/dev/null 2>&1") == 0;
  const fs::path root = fs::temp_directory_path() / ("gax_ast_bench_" + n(static_cast<int>(::getpid())));
  double total_outline = 0, total_bare = 0, total_ctags = 0;
  std::size_t total_bytes = 0;
  std::printf("%-11s %8s %10s %10s %10s %12s %12s\n", "language", "KiB", "outline_s", "bare_s", "ctags_s", "ctags/outl",
              "outl/bare");
  for (const auto& c : kCorpora) {
    const fs::path dir = root / c.ext;
    fs::create_directories(dir);
    const Files files = write_corpus(dir, c);
    std::size_t bytes = 0;
    for (const auto& p : files.paths) bytes += fs::file_size(p);
    std::size_t symbols = 0;
    const double outline = outline_seconds(c, files, rounds, symbols);
    const double bare = bare_seconds(c, files, rounds);
    const double ctags = have_ctags ? ctags_seconds(c, dir, rounds) : 0;
    total_outline += outline;
    total_bare += bare;
    total_ctags += ctags;
    total_bytes += bytes;
    std::printf("%-11s %8zu %10.4f %10.4f %10.4f %12.2f %12.2f   (%zu symbols)\n", c.name, bytes / 1024, outline, bare,
                ctags, have_ctags ? ctags / outline : 0.0, outline / bare, symbols);
  }
  std::printf("%-11s %8zu %10.4f %10.4f %10.4f %12.2f %12.2f\n", "total", total_bytes / 1024, total_outline, total_bare,
              total_ctags, have_ctags ? total_ctags / total_outline : 0.0, total_outline / total_bare);
  if (!have_ctags) std::printf("ctags not found on PATH: the ctags column is empty (Debian: universal-ctags)\n");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
