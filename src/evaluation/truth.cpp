// The truth file, the picture key, the wildcard match and the counts at a border.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/error.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/text.h"
#include "evaluation/results_folder.h"

namespace zorq::evaluation {

namespace {

// Removes whole runs of quotes and does not need them to be paired: "a loses its one quote just as
// ""a"" loses all four.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Lets glob_match step by character and not by byte, so one "?" matches "é" although that is two
// bytes. A stray byte 0xFF becomes 0xDCFF, in the surrogate range that valid UTF-8 cannot encode,
// so it does not collide with a real character.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    const size_t n = utf8_sequence(s, i, cp);
    if (n == 0) {
      // A stray byte stands for itself, so two equal texts always match.
      out.push_back(char32_t(0xDC00 + uint8_t(s[i])));
      ++i;
    } else {
      out.push_back(char32_t(cp));
      i += n;
    }
  }
  return out;
}

char32_t fold_ascii(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

// Compared with header cells that were trimmed and lowered, so entries must be lower case.
constexpr std::array<std::string_view, 8> kNameHeaders = {"id",    "part",    "name",     "file",
                                                          "image", "picture", "filename", "file_name"};
constexpr std::array<std::string_view, 7> kTruthHeaders = {"truth",  "label",   "class",       "status",
                                                           "result", "verdict", "ground_truth"};

}  // namespace

// The separator is chosen anew for each line, and a comma wins when both occur: "a;good" splits at
// the semicolon, "a;b,good" into "a;b" and "good". Quotes switch splitting off and on and are
// dropped, so "a,b",ok gives a,b and ok. The result has at least one field, even for an empty
// line.
std::vector<std::string> split_truth_line(std::string_view line) {
  const bool semicolon = line.find(';') != std::string_view::npos && line.find(',') == std::string_view::npos;
  const char sep = semicolon ? ';' : ',';
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == sep && !quoted) {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

// Anything not in the good list is bad, so a misspelt "godo" counts as bad. "0", "no" and "false"
// are good, which makes "1" and "yes" bad. Empty text gives no verdict, and read_truth_csv skips
// such a row.
std::optional<std::string> parse_truth_word(std::string_view text) {
  const std::string word = lower_unicode(strip_quotes(trim_unicode(text)));
  if (word.empty()) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kGood = {"0",    "g",     "ok",     "no",     "good",   "pass",
                                                             "okay", "false", "passed", "normal", "accept", "accepted"};
  if (std::find(kGood.begin(), kGood.end(), word) != kGood.end()) return "good";
  return "bad";
}

// Reduces a name to what identifies the picture: "C:\shots\Part.01.JPG" becomes "part.01". The
// text is lowered before the extension is compared, and only known picture extensions are cut, so
// "part.01" stays whole. Names that differ only in folder, case or picture extension share a key.
std::string picture_key(std::string_view name) {
  std::string_view s = strip_quotes(trim_unicode(name));
  if (const size_t slash = s.find_last_of("/\\"); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  std::string key = lower_unicode(s);
  if (const size_t dot = key.rfind('.'); dot != std::string::npos) {
    static constexpr std::array<std::string_view, 6> kPictures = {"jpg", "png", "bmp", "tif", "jpeg", "tiff"};
    const std::string_view ext = std::string_view(key).substr(dot + 1);
    if (std::find(kPictures.begin(), kPictures.end(), ext) != kPictures.end()) key.resize(dot);
  }
  return key;
}

bool glob_match(std::string_view pattern, std::string_view name) {
  const std::u32string p = code_points(pattern);
  const std::u32string n = code_points(name);
  // Iterative form of the backtracking search: only the latest "*" needs to be retried.
  size_t pi = 0, ni = 0;
  size_t star = std::u32string::npos, star_n = 0;
  while (ni < n.size()) {
    // Tested before the plain comparison, otherwise a "*" in the name would use up the wildcard as
    // an ordinary character.
    if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      star_n = ni;
    } else if (pi < p.size() && (p[pi] == U'?' || fold_ascii(p[pi]) == fold_ascii(n[ni]))) {
      ++pi;
      ++ni;
    } else if (star != std::u32string::npos) {
      // Lets the latest "*" take one more character and tries the rest again. For "a*b" on
      // "acbxb", the star first takes "c" and "b" matches, but "x" is left over; the retries
      // extend the star to "cbx" and the last "b" matches.
      pi = star + 1;
      ni = ++star_n;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // Stars left at the end match an empty run; any other rest of the pattern means that the name
  // was too short.
  return pi == p.size();
}

TruthTable read_truth_csv(const std::filesystem::path& path) {
  const std::string text = context_cannot_read(path, [&] { return read_utf8_file_bytes(path, DOCUMENT_FILE_LIMIT); });
  std::vector<std::string_view> lines;
  size_t start = 0;
  // The last line needs no line break. A text that ends in one yields an extra empty line, which
  // the blank test below drops. The collected lines are views into text, which must stay unchanged
  // while they are used.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim_unicode(line).empty()) lines.push_back(line);
    start = end + 1;
  }
  size_t name_col = 0, truth_col = 1, first_data = 0;
  if (!lines.empty()) {
    std::optional<size_t> name, truth;
    const std::vector<std::string> head = split_truth_line(lines.front());
    for (size_t i = 0; i < head.size(); ++i) {
      const std::string f = lower_unicode(trim_unicode(head[i]));
      if (!name && std::find(kNameHeaders.begin(), kNameHeaders.end(), f) != kNameHeaders.end()) name = i;
      if (!truth && std::find(kTruthHeaders.begin(), kTruthHeaders.end(), f) != kTruthHeaders.end()) truth = i;
    }
    // One known name is enough to make the first line a header. The missing column is then
    // guessed: truth alone in column 0 puts the name in column 1, truth in column 2 puts it in
    // column 0. With no known name the first line is data, as name and truth.
    if (name || truth) {
      first_data = 1;
      name_col = name ? *name : (truth == size_t(0) ? 1 : 0);
      truth_col = truth ? *truth : (name_col == 0 ? 1 : 0);
    }
  }
  TruthTable table;
  for (size_t l = first_data; l < lines.size(); ++l) {
    const std::vector<std::string> fields = split_truth_line(lines[l]);
    // Rows that are too short or have no verdict are skipped without an error; only a table that
    // ends up empty is refused.
    if (truth_col >= fields.size()) continue;
    std::optional<std::string> word = parse_truth_word(fields[truth_col]);
    if (!word || name_col >= fields.size()) continue;
    // A key that occurs again replaces the earlier verdict, so the last row wins.
    table[picture_key(fields[name_col])] = std::move(*word);
  }
  if (table.empty()) throw Error(fmt::format("{} has no rows with a name and good/bad", display_path(path)));
  return table;
}

// A score outranks a stored verdict, and only a score reacts to the border. Reaching the border
// fails: 0.5 at border 0.5 is Fail. Without a score, only the exact word "fail" fails.
Judgement judged_fail(const std::optional<Judged>& judged, float border) {
  if (!judged) return Judgement::NotJudged;
  if (judged->score) return *judged->score >= border ? Judgement::Fail : Judgement::Pass;
  if (judged->verdict) return *judged->verdict == "fail" ? Judgement::Fail : Judgement::Pass;
  return Judgement::NotJudged;
}

// Rows not judged on this side are left out entirely. "parts" and "failed" include rows without a
// truth, while the other counts need one, so right + missed + false_rejects equals known, and
// known is at most parts.
VerdictCounts verdict_counts_at_border(const std::vector<Row>& rows, float border, Side side) {
  VerdictCounts c;
  for (const Row& row : rows) {
    const Judgement j = judged_fail(side == Side::A ? row.a : row.b, border);
    if (j == Judgement::NotJudged) continue;
    const bool fail = j == Judgement::Fail;
    ++c.parts;
    if (fail) ++c.failed;
    if (!row.truth) continue;
    ++c.known;
    // Any truth other than "bad" is treated as good, so a failed part with it is a false reject.
    if (*row.truth == "bad") {
      ++(fail ? c.right : c.missed);
    } else {
      ++(fail ? c.false_rejects : c.right);
    }
  }
  return c;
}

std::pair<uint64_t, uint64_t> classification_counts(const std::vector<Row>& rows) {
  uint64_t classified = 0, right = 0;
  for (const Row& row : rows) {
    if (!row.a || !row.a->class_name) continue;
    // The product is the expected class when the row has one, and the truth steps in otherwise; a
    // row with neither is not counted. Only ASCII case is ignored: "Bolt" equals "bolt", but other
    // letters must match exactly.
    const std::optional<std::string>& reference = row.product ? row.product : row.truth;
    if (!reference) continue;
    ++classified;
    if (ascii_lower(*row.a->class_name) == ascii_lower(*reference)) ++right;
  }
  return {classified, right};
}

}  // namespace zorq::evaluation
