// The results folder: truth files, keys, wildcards, counts, the written files, reading them
// back (also while they are replaced) and the picture-name check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/error.h"
#include "evaluation/results_folder.h"
#include "support/test_util.h"

namespace zorq::evaluation {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zorq::test::read_file;
using zorq::test::TempDir;
using zorq::test::write_file;

// An empty result stands for "nothing was thrown", so checks that expect success compare with "".
std::string error_of(const std::function<void()>& op) {
  try {
    op();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(TruthFile, SplitsLines) {
  EXPECT_THAT(split_truth_line("pic1.png;good"), ElementsAre("pic1.png", "good"));
  // Only one separator is used per line: with a comma present, the semicolon stays part of the
  // name.
  EXPECT_THAT(split_truth_line("a;b,c"), ElementsAre("a;b", "c"));
  EXPECT_THAT(split_truth_line("\"x,1.png\",bad"), ElementsAre("x,1.png", "bad"));
  // Quotes are dropped, not unescaped: a doubled quote inside a quoted field disappears and does
  // not become one literal quote.
  EXPECT_THAT(split_truth_line("\"a\"\"b\",x"), ElementsAre("ab", "x"));
  // An empty line still gives one empty field, so the result has a first element even here.
  EXPECT_THAT(split_truth_line(""), ElementsAre(""));
}

// Case, outer blanks and quotes do not matter. Blank text gives no verdict, but a word that is no
// verdict at all, such as "quality", comes out as bad, so a stray word in the truth column counts
// as a bad part.
TEST(TruthFile, Words) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"OK", "good"}, {"No", "good"},  {"\"NG\"", "bad"}, {"1", "bad"}, {"", std::nullopt},
      {"  ", std::nullopt}, {" pass ", "good"}, {"quality", "bad"}, {"accepted", "good"}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_truth_word(text), want) << text;
}

// The key is the last path segment after either kind of slash, in lower case and without its
// extension: "C:\data\Pic_01.PNG" gives "pic_01". Of the endings tried here .webp is kept, and a
// name ending in a slash gives an empty key.
TEST(TruthFile, PictureKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\data\\Pic_01.PNG", "pic_01"}, {"pic.jpeg", "pic"}, {"pic.webp", "pic.webp"},
      {"a.b.png", "a.b"},                {"dir/", ""},        {" \"x/A1.JPG\" ", "a1"}};
  for (const auto& [name, key] : cases) EXPECT_EQ(picture_key(name), key) << name;
}

// Case is folded for ASCII letters only, "?" needs exactly one character and square brackets are
// plain text. The "*a*b" case needs backtracking: the first b after the a is not the end of the
// name, so the matcher has to go on to the last one.
TEST(TruthFile, Wildcards) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {{"*damaged*", "Part_DAMAGED_3.png", true},
                        {"a?c", "ac", false},
                        {"a?c", "abc", true},
                        {"*", "", true},
                        {"\xc3\x89*", "\xc3\xa9t\xc3\xa9", false},  // É does not match é
                        {"*a*b", "xaxxbxb", true},
                        {"[a]", "a", false}};
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(TruthFile, ReadsHeadersAndData) {
  TempDir dir;
  struct Case {
    std::string text;
    TruthTable want;
  };
  // In order: headers may swap the columns; naming only the name column leaves the truth to the
  // other one; without known headers the first line is data; CRLF and blank lines are skipped;
  // "path,quality" is read as data and gives bad; for a repeated key the later line wins, and a
  // line with a blank verdict adds nothing.
  const std::vector<Case> cases = {
      {"Verdict,File\nbad,A1.png\ngood,b.jpg\n", {{"a1", "bad"}, {"b", "good"}}},
      {"label\nbad\n", {}},  // only the truth named: truth 0, name 1, and the line has no name
      {"image\nx.png,ok\n", {{"x", "good"}}},
      {"pic7.png,ok\r\n\n  \npic8.png,NG\n", {{"pic7", "good"}, {"pic8", "bad"}}},
      {"path,quality\n", {{"path", "bad"}}},
      {"a.png,good\na.png,bad\nb.png, \n", {{"a", "bad"}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path p = dir / ("t" + std::to_string(i) + ".csv");
    write_file(p, cases[i].text);
    // This index is tied to the table above: the second case is the one expected to fail, so a new
    // case put before it must move the number as well.
    if (i == 1) {
      EXPECT_THAT(error_of([&] { read_truth_csv(p); }), HasSubstr("has no rows with a name and good/bad"));
      continue;
    }
    EXPECT_EQ(read_truth_csv(p), cases[i].want) << cases[i].text;
  }
  write_file(dir / "head.csv", "picture,truth\n");
  EXPECT_EQ(error_of([&] { read_truth_csv(dir / "head.csv"); }),
            (dir / "head.csv").string() + " has no rows with a name and good/bad");
  EXPECT_THAT(error_of([&] { read_truth_csv(dir / "missing.csv"); }),
              HasSubstr("cannot read " + (dir / "missing.csv").string() + ": "));
  // A lone 0xE9 byte is é in Latin-1 but not valid UTF-8, so the file is refused as unreadable and
  // no broken name gets into the table.
  write_file(dir / "latin.csv", "p\xe9.png,bad\n");
  EXPECT_THAT(error_of([&] { read_truth_csv(dir / "latin.csv"); }), HasSubstr("cannot read "));
}

// Every row carries the same part name, so the counts expected below are per row and not per
// distinct part.
Row row(std::optional<std::string> truth, std::optional<Judged> a, std::optional<Judged> b = std::nullopt) {
  Row r;
  r.part = "p";
  r.truth = std::move(truth);
  r.a = std::move(a);
  r.b = std::move(b);
  return r;
}
// These helpers fill Judged by position, in the order score, verdict, class, confidence;
// reordering its fields would silently change what the tests feed in.
Judged score(float s) { return Judged{s, std::nullopt, std::nullopt, std::nullopt}; }
Judged verdict(const char* v) { return Judged{std::nullopt, std::string(v), std::nullopt, std::nullopt}; }
Judged cls(const char* c) { return Judged{std::nullopt, std::nullopt, std::string(c), 0.9f}; }

TEST(Counting, BorderRuleAndCounts) {
  // The border itself belongs to the failing side: 0.5 against 0.5 fails, 0.49 passes.
  EXPECT_EQ(judged_fail(score(0.5f), 0.5f), Judgement::Fail);
  EXPECT_EQ(judged_fail(score(0.49f), 0.5f), Judgement::Pass);
  // The score wins over the verdict; a verdict alone is used as it is.
  EXPECT_EQ(judged_fail(Judged{0.1f, "fail", std::nullopt, std::nullopt}, 0.5f), Judgement::Pass);
  // A verdict without a score ignores the border, so even 0.99 does not turn this into a pass. A
  // class alone, as in the next check, is no judgement.
  EXPECT_EQ(judged_fail(verdict("fail"), 0.99f), Judgement::Fail);
  EXPECT_EQ(judged_fail(cls("x"), 0.5f), Judgement::NotJudged);
  EXPECT_EQ(judged_fail(std::nullopt, 0.5f), Judgement::NotJudged);

  const std::vector<Row> rows = {row("bad", score(0.9f)),  row("bad", score(0.1f)), row("good", score(0.7f)),
                                 row("good", verdict("pass")), row(std::nullopt, verdict("fail")),
                                 row("good", cls("good")),  row(std::nullopt, std::nullopt, score(0.6f))};
  // On side A five rows are judged: the class-only row and the row with only a B result drop out.
  // Three fail (0.9, 0.7 and the verdict), four of the five have a truth, two of those agree with
  // it, one bad part passed and one good part failed.
  EXPECT_EQ(verdict_counts_at_border(rows, 0.5f, Side::A), (VerdictCounts{5, 3, 4, 2, 1, 1}));
  // Side B has a single score, 0.6, which fails but has no truth to compare with, so the last four
  // counts stay 0.
  EXPECT_EQ(verdict_counts_at_border(rows, 0.5f, Side::B), (VerdictCounts{1, 1, 0, 0, 0, 0}));

  std::vector<Row> classes = {row("bad", cls("BAD")), row("good", cls("bad")), row(std::nullopt, cls("x"))};
  // The second row gets a product, which then takes the place of the truth as the expected class:
  // "bottle" matches "Bottle" although the truth says good. The first row matches "bad" without
  // regard to case, and the third has nothing to compare with, so two rows count and both are
  // right.
  classes[1].product = "Bottle";
  classes[1].a->class_name = "bottle";
  EXPECT_EQ(classification_counts(classes), (std::pair<uint64_t, uint64_t>{2, 2}));
}

Results sample() {
  Results r;
  r.created = "2026-01-02T03:04:05Z";
  r.running = true;
  r.border = 0.7f;
  r.a_name = "ad";
  r.truth_from = "truth.csv";
  Row one;
  // The comma, line break and quotes in the part name force escaping in both formats. The two rows
  // also fill different optional fields, so each field is seen set in one and left out in the
  // other.
  one.part = "a,1\n\"x\"";
  one.source = "cam";
  one.frame = 7;
  one.truth = "bad";
  one.a = Judged{0.5f, "fail", "a,b", 0.25f};
  one.picture = "pictures/00000.jpg";
  Row two;
  two.part = "p2";
  two.source = "cam";
  two.frame = 8;
  two.product = "bottle";
  two.recognised = "unknown";
  two.b = Judged{std::nullopt, "pass", std::nullopt, std::nullopt};
  r.rows = {one, two};
  return r;
}

TEST(ResultsFiles, WritesCompactJsonAndCsv) {
  TempDir dir;
  const Results r = sample();
  write_evaluation_results(dir.path(), r);
  EXPECT_EQ(read_file(dir / "results.json"),
            R"({"format":"zorq-evaluation","created":"2026-01-02T03:04:05Z","running":true,"border":0.7,)"
            R"("a_name":"ad","truth_from":"truth.csv","rows":[{"part":"a,1\n\"x\"","source":"cam","frame":7,)"
            R"("truth":"bad","a":{"score":0.5,"verdict":"fail","class":"a,b","confidence":0.25},)"
            R"("picture":"pictures/00000.jpg"},{"part":"p2","source":"cam","frame":8,"product":"bottle",)"
            R"("recognised":"unknown","b":{"verdict":"pass"}}]})");
  // The table holds no source or frame, so only the JSON can restore a Results in full. Fields
  // with a comma, quote or line break are quoted with inner quotes doubled, and numbers get four
  // decimals.
  EXPECT_EQ(read_file(dir / "results.csv"),
            "part,truth,score_a,verdict_a,score_b,verdict_b,picture,product,recognised,class_a,confidence_a,class_b,"
            "confidence_b\n"
            "\"a,1\n\"\"x\"\"\",bad,0.5000,fail,,,pictures/00000.jpg,,,\"a,b\",0.2500,,\n"
            "p2,,,,,pass,,bottle,unknown,,,,\n");
  EXPECT_EQ(read_evaluation_results(dir.path()), r);
  EXPECT_FALSE(fs::exists(dir / "results.json.partial"));

  // A table the writer cannot replace (a folder in its place) does not fail the write.
  fs::remove(dir / "results.csv");
  fs::create_directories(dir / "results.csv" / "x");
  Results later = r;
  // Flipping this flag is what shows that the JSON was replaced: reading true below would mean the
  // old file was still there.
  later.running = false;
  write_evaluation_results(dir.path(), later);
  EXPECT_FALSE(read_evaluation_results(dir.path()).running);
}

TEST(ResultsFiles, ReadingRules) {
  TempDir dir;
  // The shared part leaves out the format and ends inside the open rows list, so each case
  // supplies its own opening and closes the list itself.
  const std::string base = R"("created":"c","running":false,"border":1,"a_name":"","truth_from":"","rows":[)";
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // Unknown fields are ignored and null counts as absent, but a missing or repeated field, another
  // format or text after the closing brace is refused. The second case is the positional form,
  // with arrays in place of objects.
  const std::vector<Case> cases = {
      {R"({"format":"zorq-evaluation",)" + base + R"({"part":"p","source":"s","frame":1,"a":null,"x":5}]})", ""},
      {R"(["zorq-evaluation","c",false,0.5,"",null,"",[["p","s",2,null,null,null,{"score":1}]]])", ""},
      {R"({"format":"zorq-evaluation",)" + base + R"({"part":"p","frame":1}]})", "missing field `source`"},
      {R"({"format":"zorq-evaluation","format":"x",)" + base + "]}", "duplicate field `format`"},
      {R"({"format":"zorq-detection-evaluation",)" + base + "]}", "is not an ZORQ results file"},
      {R"({"format":"zorq-evaluation",)" + base + "]} x", "is damaged"},
  };
  for (const Case& c : cases) {
    write_file(dir / "results.json", c.json);
    const std::string err = error_of([&] { read_evaluation_results(dir.path()); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.json;
    } else {
      EXPECT_THAT(err, HasSubstr(c.error)) << c.json;
    }
  }
  // In the positional form a row may stop early: this one ends with its seventh value, side A, and
  // what would follow is taken as absent. The whole number 1 is accepted for a float score.
  write_file(dir / "results.json", R"(["zorq-evaluation","c",false,0.5,"",null,"",[["p","s",2,null,null,null,{"score":1}]]])");
  EXPECT_EQ(read_evaluation_results(dir.path()).rows.at(0).a->score, 1.0f);
  EXPECT_THAT(error_of([&] { read_evaluation_results(dir / "none"); }),
              HasSubstr("no results in " + (dir / "none").string() + " yet; run the graph: "));
}

TEST(ResultsFiles, ReadersNeverSeeAHalfWrittenFile) {
  TempDir dir;
  Results big = sample();
  // The pushed element lives in the same vector that push_back may reallocate; the standard
  // requires push_back to cope with that. The result is 1002 rows, large enough for a write to
  // take some time.
  for (int i = 0; i < 1000; ++i) big.rows.push_back(big.rows[i % 2]);
  // This write comes before the thread starts, so the reader's very first read already finds a
  // file.
  write_evaluation_results(dir.path(), big);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    Results r = big;
    for (int i = 0; i < 40; ++i) {
      // Each write has a different length, from 1002 rows down to 612, so a file overwritten in
      // place would show up as cut off or with old text behind its end.
      r.rows.resize(big.rows.size() - size_t(i) * 10);
      write_evaluation_results(dir.path(), r);
    }
    done = true;
  });
  int reads = 0;
  // Without the second condition a writer that finishes early would let the test pass with no read
  // at all. EXPECT_NO_THROW records an exception and carries on, so the join is still reached;
  // destroying a joinable thread would end the program.
  while (!done || reads == 0) {
    EXPECT_NO_THROW(read_evaluation_results(dir.path()));
    ++reads;
  }
  writer.join();
}

TEST(ResultsFolder, PreparesOnlyItsOwnFolder) {
  TempDir dir;
  // A new folder is made with "pictures".
  prepare_results_folder(dir / "new/deep");
  EXPECT_TRUE(fs::is_directory(dir / "new/deep/pictures"));

  // A folder of the user's is refused and keeps everything.
  const fs::path user = dir / "user";
  // This folder also has a picture named like one of ours. It has to survive, so the check for
  // foreign files must come before any deletion.
  fs::create_directories(user / "pictures");
  write_file(user / "notes.txt", "mine");
  write_file(user / "pictures/00001.jpg", "x");
  EXPECT_EQ(error_of([&] { prepare_results_folder(user); }),
            user.string() + " has other files in it; choose an empty or new folder for the results");
  EXPECT_TRUE(fs::exists(user / "pictures/00001.jpg"));

  // Our own folder: only our picture files go; nothing is followed through a link.
  const fs::path ours = dir / "ours";
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(ours / "pictures/sub");
  fs::create_directories(elsewhere);
  write_file(elsewhere / "00002.jpg", "keep");
  // These names mark the folder as one of ours, including a .partial file left by an interrupted
  // write; none of them may cause a refusal.
  for (const char* f : {"results.json", "results.csv", "results.json.partial"}) write_file(ours / f, "x");
  write_file(ours / "pictures/00001.jpg", "x");
  // Picture numbers are padded to five digits but can grow longer, so the cleanup has to recognise
  // six digits too.
  write_file(ours / "pictures/123456.jpg", "x");
  write_file(ours / "pictures/holiday.jpg", "keep");
  write_file(ours / "pictures/sub/00003.jpg", "keep");
  fs::create_symlink(elsewhere / "00002.jpg", ours / "pictures/00002.jpg");
  prepare_results_folder(ours);
  EXPECT_FALSE(fs::exists(ours / "pictures/00001.jpg"));
  EXPECT_FALSE(fs::exists(ours / "pictures/123456.jpg"));
  EXPECT_TRUE(fs::exists(ours / "pictures/holiday.jpg"));
  EXPECT_TRUE(fs::exists(ours / "pictures/sub/00003.jpg"));
  EXPECT_EQ(read_file(elsewhere / "00002.jpg"), "keep");
  EXPECT_TRUE(fs::exists(ours / "results.json"));

  // "pictures" as a link to another folder: the link is replaced, the folder kept whole.
  const fs::path linked = dir / "linked";
  fs::create_directories(linked);
  // Were the link kept, later pictures would be written into the other folder, and clearing old
  // ones would delete 00002.jpg there.
  fs::create_directory_symlink(elsewhere, linked / "pictures");
  prepare_results_folder(linked);
  EXPECT_FALSE(fs::is_symlink(linked / "pictures"));
  EXPECT_TRUE(fs::is_directory(linked / "pictures"));
  EXPECT_EQ(read_file(elsewhere / "00002.jpg"), "keep");

  // A file in place of the folder cannot be listed.
  write_file(dir / "file", "x");
  // The wording comes from the system, so only the presence of an error is checked.
  EXPECT_NE(error_of([&] { prepare_results_folder(dir / "file"); }), "");
}

TEST(ResultsFolder, SavesPictures) {
  TempDir dir;
  prepare_results_folder(dir.path());
  Results r = sample();
  const std::vector<uint8_t> jpeg = {0xff, 0xd8, 1, 2};
  // The row's index gives the file name, and the row is updated to point at it. The bytes are
  // stored as they are: these four are no complete JPEG.
  EXPECT_TRUE(save_results_picture(dir.path(), r, 1, jpeg));
  EXPECT_EQ(r.rows[1].picture, "pictures/00001.jpg");
  EXPECT_EQ(read_file(dir / "pictures/00001.jpg"), std::string("\xff\xd8\x01\x02"));
  EXPECT_EQ(results_picture_name(123456), "pictures/123456.jpg");
  // With the folder gone, saving reports false instead of throwing, and the row keeps the picture
  // it had.
  fs::remove_all(dir / "pictures");
  EXPECT_FALSE(save_results_picture(dir.path(), r, 0, jpeg));
  EXPECT_EQ(r.rows[0].picture, "pictures/00000.jpg");  // unchanged
}

TEST(ResultsFolder, PicturePathsStayInside) {
  const fs::path folder = "/data/eval";
  // Windows forms, such as drive letters and backslashes, are refused on every platform, so a
  // results file gives the same answer wherever it is read. A leading "./" is refused as well,
  // though a "." further in is merely dropped.
  for (const char* bad : {"../x.jpg", "C:\\x.jpg", "\\x.jpg", "/etc/passwd", "pictures/../../x", "./x.jpg",
                          "a\\..\\..\\b", "c:x.jpg"}) {
    EXPECT_EQ(error_of([&] { results_picture_path(folder, bad); }),
              std::string("`") + bad + "` is outside the results folder");
  }
  EXPECT_EQ(results_picture_path(folder, "pictures/00001.jpg"), folder / "pictures/00001.jpg");
  EXPECT_EQ(results_picture_path(folder, "a\\b.jpg"), folder / "a/b.jpg");
  EXPECT_EQ(results_picture_path(folder, "a/./b.jpg"), folder / "a/b.jpg");
  // Appending an empty path would leave a trailing slash, which std::filesystem compares as a
  // different path, so the folder itself must come back.
  EXPECT_EQ(results_picture_path(folder, ""), folder);
}

}  // namespace
}  // namespace zorq::evaluation
