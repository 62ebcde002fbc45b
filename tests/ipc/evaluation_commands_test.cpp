// The evaluation views' commands over real result folders: reading, pictures as data URLs
// (never from outside the folder), and the comparison table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fileio.h"
#include "evaluation/results_folder.h"
#include "ipc/data_url.h"
#include "ipc/fixture.h"
#include "support/test_util.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::CommandFixture;
using zorq::test::read_file;
using zorq::test::write_file;

// Gives one row in which only `a` is judged, with a score and three unset values. 0.25 is exact in
// binary, so the expected JSON can hold it as plain 0.25.
evaluation::Results one_row() {
  evaluation::Results r;
  r.created = "2026-01-02T03:04:05Z";
  r.a_name = "ad";
  evaluation::Row row;
  row.part = "p";
  row.source = "cam";
  row.frame = 3;
  row.a = evaluation::Judged{0.25f, std::nullopt, std::nullopt, std::nullopt};
  r.rows.push_back(row);
  return r;
}

TEST(EvaluationCommands, ReadsResultsBelowTheProject) {
  CommandFixture f;
  const fs::path project = f.dir / "proj";
  fs::create_directories(project / "eval");
  evaluation::write_evaluation_results(project / "eval", one_row());
  // The folder is relative and `projectPath` names a file, so the base is that file's parent:
  // `proj/line.zorq` turns `eval` into `proj/eval`. The project file itself is not created here.
  const Json reply = f.ok("evaluation_read", Json{{"folder", "eval"}, {"projectPath", (project / "line.zorq").string()}});
  // Comparing the whole text also pins the key order and what is left out: the three unset values
  // have no keys, while the empty `truth_from` is still written.
  EXPECT_EQ(dump_json(reply),
            R"({"dir":")" + (project / "eval").string() +
                R"(","format":"zorq-evaluation","created":"2026-01-02T03:04:05Z","running":false,"border":0.5,)"
                R"("a_name":"ad","truth_from":"","rows":[{"part":"p","source":"cam","frame":3,"a":{"score":0.25}}]})");
  // An absolute folder stands by itself.
  EXPECT_EQ(f.ok("evaluation_read", Json{{"folder", (project / "eval").string()}})["dir"], (project / "eval").string());

  const Json missing = f.refused("evaluation_read", Json{{"folder", (project / "none").string()}});
  EXPECT_THAT(missing.get<std::string>(), HasSubstr("no results in " + (project / "none").string() + " yet; run the graph: "));
  // Replaces the good results with JSON that parses but names another format, which must read as
  // damage. The check after it relies on this file too.
  write_file(project / "eval/results.json", R"({"format":"zorq-detection-evaluation"})");
  EXPECT_THAT(f.refused("evaluation_read", Json{{"folder", (project / "eval").string()}}).get<std::string>(),
              HasSubstr("is damaged"));
  // The detection format name inside `results.json` does not make the folder a detection result;
  // the reply is that there are none.
  const Json no_report = f.refused("detection_results_read", Json{{"folder", (project / "eval").string()}});
  EXPECT_THAT(no_report.get<std::string>(), HasSubstr("no detection results in "));
}

TEST(EvaluationCommands, PicturesOnlyFromInsideTheFolder) {
  CommandFixture f;
  const fs::path dir = f.dir / "eval";
  fs::create_directories(dir / "pictures");
  // The bytes start like a PNG although the name ends in .jpg. The reply is still expected to say
  // image/jpeg, so the type does not follow the content.
  write_file(dir / "pictures/00001.jpg", "\x89PNG");
  write_file(f.dir / "secret.jpg", "secret");
  // This name looks harmless as text; only following the link shows that it leads out of the
  // folder.
  fs::create_symlink(f.dir / "secret.jpg", dir / "pictures/00002.jpg");

  EXPECT_EQ(f.ok("evaluation_image", Json{{"dir", dir.string()}, {"picture", "pictures/00001.jpg"}}),
            "data:image/jpeg;base64," + base64_encode(std::vector<uint8_t>{0x89, 'P', 'N', 'G'}));
  // `./x.jpg` would stay inside the folder and is refused all the same, and a Windows drive path
  // is refused on every platform.
  for (const char* name : {"../secret.jpg", "pictures/../../secret.jpg", "/etc/passwd", "C:\\x.jpg", "./x.jpg",
                           "pictures/00002.jpg"}) {
    EXPECT_EQ(f.refused("evaluation_image", Json{{"dir", dir.string()}, {"picture", name}}),
              std::string("`") + name + "` is outside the results folder")
        << name;
  }
  EXPECT_THAT(f.refused("evaluation_image", Json{{"dir", dir.string()}, {"picture", ""}}).get<std::string>(),
              HasSubstr("cannot read " + dir.string()));
}

TEST(EvaluationCommands, SavesTheComparisonAsSent) {
  CommandFixture f;
  // The mixed line ends, \r\n and then \n, would show up if the command normalised the text.
  const std::string csv = "run,map\r\na,0.5\n";
  // The two trailing spaces must be trimmed, and both missing levels, `deep` and `out`, must be
  // created.
  const Json path = f.ok("save_comparison", Json{{"out", (f.dir / "deep/out").string() + "  "}, {"csv", csv}});
  EXPECT_EQ(path, (f.dir / "deep/out/comparison.csv").string());
  EXPECT_EQ(read_file(f.dir / "deep/out/comparison.csv"), csv);
  write_file(f.dir / "file", "x");
  EXPECT_THAT(f.refused("save_comparison", Json{{"out", (f.dir / "file").string()}, {"csv", csv}}).get<std::string>(),
              HasSubstr("cannot write " + (f.dir / "file/comparison.csv").string() + ": "));
}

}  // namespace
}  // namespace zorq::ipc
