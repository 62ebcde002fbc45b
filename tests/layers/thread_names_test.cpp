// The threads docs/architecture.md names exist: every name it gives in backticks as a thread's
// ("a `zorq-reaper` thread", "one thread **`node:{id}`**") is one that code under src/ gives a
// thread. Names are read where the code sets them: set_current_thread_name, pthread_setname_np,
// spawn_named_thread (and the run's `spawn`), an output lane's `.thread`, and the name of a
// TaskPool, whose workers add their number.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace zorq {
namespace {

namespace fs = std::filesystem;

const fs::path ROOT = fs::path(ZORQ_SOURCE_DIR);
const fs::path GUIDE = ROOT / "docs" / "architecture.md";

// A placeholder of a name: `{n}` in the guide, `{}` or a joined value in the code.
constexpr char kAny = '\x01';

// ---- the guide ----

// Names in backticks right before "thread"/"threads" (one word may stand between: "worker
// threads") or right after "thread", outside code blocks; a link's text is a file, not a thread.
std::vector<std::string> guide_thread_names(const std::string& markdown) {
  std::string prose;
  bool fenced = false;
  size_t at = 0;
  while (at < markdown.size()) {
    size_t end = markdown.find('\n', at);
    if (end == std::string::npos) end = markdown.size();
    const std::string line = markdown.substr(at, end - at);
    if (line.rfind("```", 0) == 0) fenced = !fenced;
    else if (!fenced) prose += line + "\n";
    at = end + 1;
  }
  std::set<std::string> seen;
  std::vector<std::string> names;
  const auto add = [&](const std::smatch& m, int group) {
    const size_t open = size_t(m.position(group)) - 1;  // the opening backtick
    if (open > 0 && prose[open - 1] == '[') return;
    if (seen.insert(m.str(group)).second) names.push_back(m.str(group));
  };
  static const std::regex before(R"(`([^`\n]+)`(?:\*\*)?\s+(?:[A-Za-z-]+\s+)?threads?\b)");
  static const std::regex after(R"(\bthreads?\s+(?:\*\*)?`([^`\n]+)`)");
  for (auto it = std::sregex_iterator(prose.begin(), prose.end(), before); it != std::sregex_iterator(); ++it)
    add(*it, 1);
  for (auto it = std::sregex_iterator(prose.begin(), prose.end(), after); it != std::sregex_iterator(); ++it)
    add(*it, 1);
  // "… runs on its own threads: `a` accepts, `b` waits …": every name up to the sentence's end.
  static const std::regex listed(R"(\bthreads?:((?:[^.]|\.\S)*))");
  static const std::regex span(R"(`([^`\n]+)`)");
  for (auto it = std::sregex_iterator(prose.begin(), prose.end(), listed); it != std::sregex_iterator(); ++it) {
    const size_t from = size_t(it->position(1));
    const std::string list = it->str(1);
    for (auto s = std::sregex_iterator(list.begin(), list.end(), span); s != std::sregex_iterator(); ++s) {
      const size_t open = from + size_t(s->position(0));
      if (open > 0 && prose[open - 1] == '[') continue;
      if (seen.insert(s->str(1)).second) names.push_back(s->str(1));
    }
  }
  return names;
}

// "{n}", "{id}" become one placeholder each.
std::string with_placeholders(const std::string& name) {
  static const std::regex braces(R"(\{[^{}]*\})");
  return std::regex_replace(name, braces, std::string(1, kAny));
}

// ---- the code ----

// The source with its comments taken out; string and character literals stay as written.
std::string without_comments(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "//") == 0) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (s.compare(i, 2, "/*") == 0) {
      const size_t end = s.find("*/", i + 2);
      i = end == std::string::npos ? s.size() : end + 2;
    } else if (s.compare(i, 2, "R\"") == 0) {
      const size_t paren = s.find('(', i + 2);
      const std::string close = ")" + s.substr(i + 2, paren - i - 2) + "\"";
      const size_t end = s.find(close, paren);
      const size_t stop = end == std::string::npos ? s.size() : end + close.size();
      out += s.substr(i, stop - i);
      i = stop;
    } else if (s[i] == '"' || s[i] == '\'') {
      const char q = s[i];
      size_t j = i + 1;
      while (j < s.size() && s[j] != q) j += s[j] == '\\' ? 2 : 1;
      out += s.substr(i, j + 1 - i);
      i = j + 1;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The index of the quote that closes the literal opened at `open`.
size_t past_literal(const std::string& s, size_t open) {
  size_t j = open + 1;
  while (j < s.size() && s[j] != s[open]) j += s[j] == '\\' ? 2 : 1;
  return j;
}

// The index just past the bracket that closes the one at `open`, skipping literals.
size_t past_closing(const std::string& s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
      i = j;
    } else if (c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if (c == ')' || c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return s.size();
}

// The k-th of the comma-separated arguments (from 0), empty when there are fewer.
std::string argument(const std::string& args, size_t k) {
  size_t from = 0;
  for (size_t i = 0; i <= args.size(); ++i) {
    if (i == args.size() || args[i] == ',') {
      if (k-- == 0) return args.substr(from, i - from);
      from = i + 1;
    } else if (args[i] == '(' || args[i] == '{' || args[i] == '[' || args[i] == '"' || args[i] == '\'') {
      i = (args[i] == '"' || args[i] == '\'') ? past_literal(args, i) : past_closing(args, i) - 1;
    }
  }
  return "";
}

struct Source {
  fs::path path;
  std::string code;
};

// Every .cpp and .h under src/, without comments.
std::vector<Source> read_sources() {
  std::vector<Source> out;
  for (const auto& e : fs::recursive_directory_iterator(ROOT / "src")) {
    const auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".cpp" || ext == ".h"))
      out.push_back({e.path(), without_comments(test::read_file(e.path()))});
  }
  return out;
}

class CodeNames {
 public:
  explicit CodeNames(const std::vector<Source>& sources) : sources_(sources) {
    static const std::regex call(R"(\b(set_current_thread_name|pthread_setname_np|spawn_named_thread|spawn)\s*\()");
    static const std::regex lane(R"(\.thread\s*=)");
    std::vector<std::string> pool_formats;
    for (const Source& s : sources_) {
      const bool pool_file = s.code.find("TaskPool::worker") != std::string::npos;
      for (auto it = std::sregex_iterator(s.code.begin(), s.code.end(), call); it != std::sregex_iterator(); ++it) {
        const size_t open = size_t(it->position(0) + it->length(0)) - 1;
        const std::string args = s.code.substr(open + 1, past_closing(s.code, open) - open - 2);
        // pthread_setname_np takes the thread first, the others the name.
        for (std::string p : names_in(s, argument(args, it->str(1) == "pthread_setname_np" ? 1 : 0), open, 0)) {
          if (p.front() == kAny) {
            if (pool_file) pool_formats.push_back(p);
          } else {
            patterns_.insert(p);
          }
        }
      }
      for (auto it = std::sregex_iterator(s.code.begin(), s.code.end(), lane); it != std::sregex_iterator(); ++it) {
        const size_t from = size_t(it->position(0) + it->length(0));
        size_t to = from;
        while (to < s.code.size() && s.code[to] != ',' && s.code[to] != '}' && s.code[to] != ';')
          to = s.code[to] == '(' ? past_closing(s.code, to) : to + 1;
        for (const std::string& p : names_in(s, s.code.substr(from, to - from), from, 0))
          if (p.front() != kAny) patterns_.insert(p);
      }
    }
    for (const std::string& pool : pool_names())
      for (const std::string& format : pool_formats) patterns_.insert(pool + format.substr(1));
  }

  const std::set<std::string>& patterns() const { return patterns_; }

  // Whether a name of the guide (with placeholders) is one the code sets: a placeholder of the
  // code stands for any text, a placeholder of the guide only for one of the code.
  bool sets(const std::string& guide_name) const {
    const std::string name = with_placeholders(guide_name);
    for (const std::string& p : patterns_) {
      std::string rx;
      for (char c : p) {
        if (c == kAny) rx += ".+";
        else if (std::string(R"(\^$.|?*+()[]{})").find(c) != std::string::npos) rx += std::string("\\") + c;
        else rx += c;
      }
      if (std::regex_match(name, std::regex(rx))) return true;
    }
    return false;
  }

 private:
  // The names an expression gives: its string literals, with "{}" and a value joined before
  // or after ("node:" + id) as placeholders; a plain variable by its initialiser in the file;
  // a call of a *_thread_name function by the literals of that function.
  std::vector<std::string> names_in(const Source& s, const std::string& expr, size_t at, int depth) const {
    std::vector<std::string> out;
    if (depth > 3) return out;
    static const std::regex variable(R"(^\s*([A-Za-z_]\w*)\s*$)");
    static const std::regex helper(R"(\b(\w+_thread_name)\s*\()");
    std::smatch m;
    if (std::regex_match(expr, m, variable)) {
      // The variable's last assignment before its use.
      const std::regex init("\\b" + m.str(1) + R"(\s*=\s*([^;=][^;]*);)");
      std::optional<std::smatch> last;
      for (auto d = std::sregex_iterator(s.code.begin(), s.code.end(), init); d != std::sregex_iterator(); ++d)
        if (size_t(d->position(0)) < at) last = *d;
      if (last) return names_in(s, last->str(1), size_t(last->position(0)), depth + 1);
      return out;
    }
    if (std::regex_search(expr, m, helper)) {
      const std::regex def("\\b" + m.str(1) + R"(\s*\([^()]*\)\s*\{)");
      for (const Source& other : sources_) {
        std::smatch d;
        if (!std::regex_search(other.code, d, def)) continue;
        const size_t open = size_t(d.position(0) + d.length(0)) - 1;
        for (auto& p : names_in(other, other.code.substr(open, past_closing(other.code, open) - open), open, depth + 1))
          out.push_back(p);
      }
      return out;
    }
    static const std::regex literal(R"re("([^"\\]*)")re");
    static const std::regex fmt_field(R"(\{[^{}]*\})");
    for (auto it = std::sregex_iterator(expr.begin(), expr.end(), literal); it != std::sregex_iterator(); ++it) {
      std::string p = std::regex_replace(it->str(1), fmt_field, std::string(1, kAny));
      const std::string before = expr.substr(0, size_t(it->position(0)));
      const std::string after = expr.substr(size_t(it->position(0) + it->length(0)));
      if (std::regex_search(before, std::regex(R"(\+\s*$)"))) p = kAny + p;
      if (std::regex_search(after, std::regex(R"(^\s*\+)"))) p += kAny;
      if (!p.empty()) out.push_back(p);
    }
    return out;
  }

  // The names TaskPools are made with: `TaskPool x(n, "name")`, or a member `TaskPool x;` made
  // by `x(n, "name")` in the same file.
  std::vector<std::string> pool_names() const {
    std::vector<std::string> out;
    static const std::regex direct(R"re(\bTaskPool\s+\w+\s*[({][^;]*?"([^"]+)"\s*[)}])re");
    static const std::regex member(R"(\bTaskPool\s+(\w+)\s*;)");
    for (const Source& s : sources_) {
      for (auto it = std::sregex_iterator(s.code.begin(), s.code.end(), direct); it != std::sregex_iterator(); ++it)
        out.push_back(it->str(1));
      for (auto it = std::sregex_iterator(s.code.begin(), s.code.end(), member); it != std::sregex_iterator(); ++it) {
        const std::regex made("\\b" + it->str(1) + R"re(\s*[({][^;(){}]*?"([^"]+)"\s*[)}])re");
        for (auto m = std::sregex_iterator(s.code.begin(), s.code.end(), made); m != std::sregex_iterator(); ++m)
          out.push_back(m->str(1));
      }
    }
    return out;
  }

  const std::vector<Source>& sources_;
  std::set<std::string> patterns_;
};

const CodeNames& code_names() {
  static const std::vector<Source> sources = read_sources();
  static const CodeNames names(sources);
  return names;
}

TEST(ThreadNames, EveryThreadTheGuideNamesIsNamedInTheCode) {
  const std::vector<std::string> names = guide_thread_names(test::read_file(GUIDE));
  // The guide names the run's, the pools', the server's and the platform's threads.
  ASSERT_GE(names.size(), 8u) << "the thread names of " << GUIDE << " were not found";
  for (const std::string& name : names)
    EXPECT_TRUE(code_names().sets(name)) << GUIDE << " names a thread `" << name << "` that no code under src/ names";
}

TEST(ThreadNames, WhatCountsAsAThreadName) {
  struct Case {
    std::string markdown;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"a `zorq-reaper` thread reaps them", {"zorq-reaper"}},
      {"the compute pool (`zorq-compute-{n}` threads, lowered priority)", {"zorq-compute-{n}"}},
      {"It starts one thread **`node:{id}`** per block", {"node:{id}"}},
      {"and 64 `zorq-http` worker threads answer", {"zorq-http"}},
      {"the `zorq-child-guard` program; thread names and stacks", {}},
      {"hand slow work to an [`OutputLane`](../src/nodes/output/output_lane.h) thread of their own", {}},
      {"The `RunningGraph` owns the run's threads", {}},
      {"```text\na `fenced` thread\n```\n", {}},
      {"runs on its own threads: `a` accepts, `b` waits for heads\n([`server.h`](x.h)). Then `c` follows",
       {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(guide_thread_names(c.markdown), c.names) << c.markdown;
}

TEST(ThreadNames, TheCodeNamesItsThreads) {
  struct Case {
    std::string name;
    bool set;
  };
  const Case cases[] = {
      {"zorq-reaper", true},      {"zorq-compute-{n}", true}, {"node:{id}", true},     {"tap:{id}", true},
      {"monitor", true},          {"zorq-task-{n}", true},    {"zorq-quick-0", true},  {"zorq-server", true},
      {"zorq-http", true},        {"detect-service", true},   {"mqtt:{id}", true},     {"zorq-http-wait", false},
      {"zorq-quick", false},      {"node", false},            {"zorq-compute", false},
  };
  for (const Case& c : cases) EXPECT_EQ(code_names().sets(c.name), c.set) << c.name;
}

}  // namespace
}  // namespace zorq
