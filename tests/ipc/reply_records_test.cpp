// Every record reply of the quick and reading commands, called through the dispatcher on small
// real folders and checked against the one table of record shapes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "datasets/dataset.h"
#include "datasets/datasets_test_util.h"
#include "datasets/kaggle_store.h"
#include "datasets/picture_maker.h"
#include "evaluation/detection_eval.h"
#include "evaluation/report.h"
#include "evaluation/results_folder.h"
#include "fixture.h"
#include "io/inspection.h"
#include "media/picture_writer.h"
#include "models/catalog.h"
#include "models/installed.h"
#include "models/onnx_models.h"
#include "nodes/library.h"
#include "reply_shapes.h"
#include "training/training_curves.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;
namespace ds = datasets;

// One call and the shape its reply must have. The record is written in the notation of the table,
// so "[DatasetEntry]" is a list of entries.
struct Case {
  std::string command;
  Json args;
  std::string record;  // a type of the table; "null" for a reply that must be null
};

// Writes a real encoded picture of 48 by 32 pixels. The encoder is handed the path, so a caller
// asks for .png or .jpg by the file name.
void write_picture(const fs::path& p, uint32_t seed = 0) {
  fs::create_directories(p.parent_path());
  const auto bytes = media::encode_picture_for(p, ds::test::smooth_scene(seed, 48, 32));
  // write_file takes a string, so the bytes are carried over one for one, zeros included.
  zorq::test::write_file(p, std::string(bytes.begin(), bytes.end()));
}

// Puts the project two levels down, in projects/line. Relative folders in the calls are meant from
// there, while paths outside it are passed whole.
class ReplyRecords : public ::testing::Test {
 protected:
  // Has to stay the first member: the two paths below are built from its folder, and members are
  // initialised in the order they are declared.
  test::CommandFixture f{nodes::node_library()};
  fs::path project = f.dir / "projects" / "line";
  std::string project_file = (project / "line.zorq").string();

  // Calls through the dispatcher; the reply must be compact JSON of the record.
  void expect_shape(const Case& c) {
    // Names the command in each failure, as the checks below run for a whole table of calls.
    SCOPED_TRACE(c.command);
    const Reply r = test::dispatch(f.table, CommandContext{f.state, f.events}, c.command, c.args);
    // ASSERT leaves only this function. The loop in the test goes on with the next case, so one
    // refused command does not hide the others.
    ASSERT_TRUE(r.ok) << r.json;
    const Json value = r.value();
    // The reply is parsed and written again. Extra spaces or a number in another notation would
    // come out differently the second time.
    EXPECT_EQ(r.json, dump_json(value)) << "not compact or not in the written form";
    // "null" is no type of the table, and the checker would report it as unknown, so it is settled
    // before the checker is asked.
    if (c.record == "null") {
      EXPECT_TRUE(value.is_null()) << r.json;
      return;
    }
    test::ShapeChecker checker;
    // Each problem becomes a failure of its own, with at most 2000 characters of the reply, since
    // picture data can make replies long.
    for (const auto& p : checker.check(value, c.record)) ADD_FAILURE() << p << "\n  in " << r.json.substr(0, 2000);
  }
};

TEST_F(ReplyRecords, DatasetsAndFolders) {
  // A dataset of three pictures: one with a file name, one with boxes, one with a verdict.
  const fs::path set = project / "set";
  ds::make_test_dataset(set, {"dent"});
  for (uint32_t i = 0; i < 3; ++i) {
    ds::dataset::Record r = ds::test_record("");
    // The three entries differ in what is optional: a name is left out when absent, whereas a
    // missing verdict or video time is written as null.
    if (i == 0) r.name = "first.png";
    // The two empty values are the class number and the score, both of which are left out of the
    // written box.
    if (i == 1) r.boxes = {ds::LabelBox{"dent", std::nullopt, std::nullopt, 1, 2, 20, 22}};
    if (i == 2) r.verdict = "ng", r.video_s = 1.5;
    ds::test::add_test_picture(set, fmt::format("p{}", i), ds::test::smooth_scene(i, 48, 32), r);
  }
  // Folders of pictures: good and bad ones, and a product below.
  for (int i = 0; i < 6; ++i) write_picture(project / "shots" / "good" / fmt::format("g{}.png", i), i);
  // A folder name that sounds like faults, next to "good" and "bolt", gives the folder listing
  // different kinds to tell apart.
  write_picture(project / "shots" / "defects" / "d.png", 9);
  write_picture(project / "shots" / "bolt" / "x.png", 10);
  // Not a picture, so that the folder reply also has some other file to count.
  zorq::test::write_file(project / "shots" / "good" / "notes.txt", "x");
  // A labelled folder in YOLO form outside the project.
  const fs::path yolo = f.dir / "outside" / "images";
  write_picture(yolo / "one.jpg", 1);
  // Has no text file beside it, unlike one.jpg, so the import meets an unlabelled picture as well.
  write_picture(yolo / "two.png", 2);
  // YOLO writes the class, then centre and size as parts of the picture. On 48 by 32 pixels this
  // box is 24 by 16 around (24, 16), so it runs from (12, 8) to (36, 24). Class 0 is the first
  // line of classes.txt, "bolt".
  zorq::test::write_file(yolo / "one.txt", "0 0.5 0.5 0.5 0.5\n");
  zorq::test::write_file(yolo / "classes.txt", "bolt\n");
  // A downloaded dataset version.
  const fs::path version = f.dir / "datasets" / "kaggle" / "acme" / "cats" / "v3";
  fs::create_directories(version);
  // Four bytes that are no picture; the download records are about files and sizes and do not need
  // one that decodes.
  zorq::test::write_file(version / "a.png", "1234");
  ds::kaggle::Record rec;
  rec.dataset = "acme/cats";
  rec.version = 3;
  rec.info.title = "Cats";
  rec.files = 1;
  rec.downloaded = "2026-01-01T00:00:00+00:00";
  // The marker describes the download and lies in the version folder itself, next to the files.
  zorq::test::write_file(version / "zorq-dataset.json", ds::write_kaggle_marker(rec));

  // The corners are sent as whole numbers on purpose: the saved entry must still write them with a
  // fraction, as 1.0 and 9.0.
  const Json boxes = Json::parse(R"([{"label":"dent","class_id":0,"x1":1,"y1":1,"x2":9,"y2":9}])");
  // The calls run from top to bottom on the same folders, so their order counts. The downloads are
  // listed before one is deleted, because an empty list would also fit "[DownloadedDataset]" and
  // the entry itself would go unchecked.
  const std::vector<Case> cases = {
      {"dataset_open", {{"folder", "set"}, {"projectPath", project_file}}, "DatasetView"},
      {"dataset_save_labels",
       {{"dir", set.string()}, {"id", "p0"}, {"boxes", boxes}, {"verdict", "ok"}, {"reviewed", true}},
       "LabelSaveResult"},
      {"dataset_set_verdicts", {{"dir", set.string()}, {"ids", {"p2", "p1"}}, {"verdict", nullptr}}, "[DatasetEntry]"},
      {"dataset_split", {{"dir", set.string()}, {"group", 0}, {"forModel", "anomaly"}}, "SplitReport"},
      {"dataset_summary", {{"folder", "shots"}, {"projectPath", project_file}}, "DatasetSummary"},
      {"dataset_import_yolo",
       {{"folder", "imported"}, {"images", yolo.string()}, {"pattern", ""}, {"projectPath", project_file}},
       "YoloImportResult"},
      {"folder_pictures", {{"folder", "shots/good"}, {"projectPath", project_file}, {"thumbs", 2}}, "FolderPictures"},
      {"folder_pictures", {{"folder", "shots"}, {"projectPath", project_file}}, "FolderPictures"},
      {"anomaly_scan_folder", {{"folder", "shots"}, {"projectPath", project_file}}, "[PictureFolder]"},
      {"augment_preview", {{"source", "shots/good"}, {"spec", "flip; rotate=10"}, {"count", 2}, {"seed", 1}}, "AugmentPreview"},
      {"downloaded_datasets", Json::object(), "[DownloadedDataset]"},
      {"delete_downloaded_dataset", {{"dataset", "acme/cats"}, {"folder", "v3"}}, "[DownloadedDataset]"},
      {"zorq_folders", Json::object(), "Folders"},
      {"data_move_status", Json::object(), "null"},
  };
  // augment_preview reads below the projects folder when no project is given.
  write_picture(f.dir / "projects" / "shots" / "good" / "a.png", 3);
  for (const Case& c : cases) expect_shape(c);
}

TEST_F(ReplyRecords, GraphModelsAndTraining) {
  for (uint32_t i = 0; i < 2; ++i) write_picture(project / "pics" / fmt::format("p{}.png", i), i);
  // The folder parameter is relative, so grabbing a frame works only with the project path in the
  // call.
  const std::string graph = R"({"version":1,"nodes":[
      {"id":"folder","kind":"source.folder","params":{"folder":"pics"}},
      {"id":"preview","kind":"out.preview","params":{}}],
    "edges":[{"from":{"node":"folder","port":"frames"},"to":{"node":"preview","port":"frames"}}]})";
  // An imported model beside the catalogue's own.
  const fs::path imported = f.dir / "models" / "imp";
  fs::create_directories(imported);
  // The record file is what marks the folder as an installed model. Its id, "imp", is the same as
  // the folder name.
  zorq::test::write_file(imported / models::kInstalledRecordName,
                         models::installed_record_bytes({"imp", "1", "Imported", "t", Json{{"file", "x.onnx"}}, "MIT"}));
  // Curves of a trained model.
  training::Curves curves{"epoch", {}};
  // Two points in one series: each is written as a pair of step and value, here [1.0,0.5] and
  // [2.0,0.25].
  training::add_curve_point(curves, "loss", 1.0, 0.5);
  training::add_curve_point(curves, "loss", 2.0, 0.25);
  fs::create_directories(project / "models" / "det");
  training::write_training_curves(project / "models" / "det", curves);
  // A model folder without curves, for the call whose reply has to be null and not an empty
  // record.
  fs::create_directories(project / "models" / "none");
  // The online catalog cannot be reached: the built-in one answers.
  models::set_catalog_address_for_tests(fmt::format("https://127.0.0.1:{}/catalog.json", zorq::test::closed_port()));

  // Covers a model with curves and one without, so both forms of the "training_curves" reply are
  // seen.
  const std::vector<Case> cases = {
      {"grab_frame", {{"json", graph}, {"node", "preview"}, {"projectPath", project_file}, {"atSeconds", nullptr}}, "GrabbedFrame"},
      // Saved elsewhere, the picture folder beside the project is kept by its whole path.
      {"save_project", {{"path", (f.dir / "line.zorq").string()}, {"contents", graph}, {"projectPath", project_file}}, "[SettingRelink]"},
      {"model_catalog", Json::object(), "CatalogView"},
      {"onnx_guess", {{"file", (zorq::test::onnx_models() / "small.onnx").string()}}, "OnnxGuess"},
      {"detector_training_status", Json::object(), "TrainingEnvStatus"},
      {"training_curves", {{"model", "models/det"}, {"projectPath", project_file}}, "Curves"},
      {"training_curves", {{"model", "models/none"}, {"projectPath", project_file}}, "null"},
  };
  for (const Case& c : cases) expect_shape(c);
  // The address is shared by the whole process and would otherwise stay for later tests. This line
  // is reached even after a failed case, because expect_shape returns only from itself.
  models::set_catalog_address_for_tests(std::nullopt);
}

TEST_F(ReplyRecords, EvaluationAndStation) {
  // Results of an evaluation block: one row judged by one model, one by two.
  evaluation::Results results;
  results.created = "2026-01-02T03:04:05Z";
  results.a_name = "ad";
  results.b_name = "other";
  evaluation::Row row;
  row.part = "p";
  row.source = "cam";
  row.frame = 3;
  // Has a score and a verdict but no class or confidence, which are then left out. A quarter is
  // exact in 32 bits.
  row.a = evaluation::Judged{0.25f, std::string("ok"), std::nullopt, std::nullopt};
  results.rows.push_back(row);
  // The row pushed above was copied, so these changes reach only the second one. It has a known
  // truth and a second judgement, and the first row must leave both keys out.
  row.truth = "ng";
  // A judgement with nothing in it is still an object, as each of its four keys may be left out.
  row.b = evaluation::Judged{};
  results.rows.push_back(row);
  fs::create_directories(project / "eval");
  evaluation::write_evaluation_results(project / "eval", results);

  // A detection report over two pictures: one found box, one missed.
  std::vector<evaluation::EvalPicture> pictures(2);
  pictures[0].name = "a.png";
  pictures[0].boxes = {{"dent", {10, 10, 40, 40}}};
  // The overlap is 29 by 29 of 30 by 30 pixels, 841 of 900 or about 0.93, well above the 0.5
  // passed below, so the box counts as found.
  pictures[0].predictions = {{"dent", 0.9f, {11, 11, 40, 40}}};
  pictures[0].picture = "pictures/00001.jpg";
  // Has neither predictions nor a stored picture: its box is missed, and its `picture` key is left
  // out of the report.
  pictures[1].name = "b.png";
  pictures[1].boxes = {{"dent", {0, 0, 100, 100}}};
  evaluation::write_detection_report(project / "detections",
                                     evaluation::evaluate_detections(pictures, {"dent"}, 0.5f, 0.25f, "dataset"));

  // An inspection log with two passed parts and a failed one (a pass rate of 2/3).
  const fs::path log = project / "log";
  fs::create_directories(log / "images" / "2024-03-05");
  // The heading is the program's own constant, so the rows must follow its column order. Two of
  // three passed gives 2/3, which has no exact binary form and must be written as its short 32-bit
  // text, 0.6666667.
  zorq::test::write_file(log / "inspection-2024-03-05.csv",
                         std::string(io::kInspectionHeader) +
                             "\n2024-03-05T10:00:00.000+00:00,p1,pass,0,0.1,,,cam,1\n"
                             "2024-03-05T10:01:00.000+00:00,p2,fail,1,0.9,scratch,images/2024-03-05/p2.jpg,cam,2\n"
                             "2024-03-05T10:02:00.000+00:00,p3,pass,0,0.2,,,cam,3\n");

  // The last call asks for a day that has no log file; the reply must still be a complete summary.
  const std::vector<Case> cases = {
      {"evaluation_read", {{"folder", "eval"}, {"projectPath", project_file}}, "EvaluationReport"},
      {"detection_results_read", {{"folder", "detections"}, {"projectPath", project_file}}, "DetectionReport"},
      {"inspection_summary", {{"folder", "log"}, {"projectPath", project_file}, {"date", "2024-03-05"}}, "StationSummary"},
      {"inspection_summary", {{"folder", "log"}, {"projectPath", project_file}, {"date", "2024-03-04"}}, "StationSummary"},
  };
  for (const Case& c : cases) expect_shape(c);
}

// The checker itself must see the faults it is there for.
TEST(ReplyShapeChecker, FindsOrderTypeNullAndEnumerationFaults) {
  struct Probe {
    const char* json;
    const char* record;
    // The exact number of problems, so that a fault reported twice or a second one overlooked
    // fails too.
    size_t problems;
  };
  // The second probe counts 2: "projects" comes while "data" is still expected, which is reported
  // as lacking, and then "data" itself is out of order. In 32 bits 16777217 becomes 16777216, so
  // the probe with that number fails twice, once for each badly written value.
  const Probe probes[] = {
      {R"({"data":"/d","projects":"/d/p","datasets":"/d/s"})", "Folders", 0},
      {R"({"projects":"/d/p","data":"/d","datasets":"/d/s"})", "Folders", 2},  // out of order
      {R"({"data":"/d","projects":"/d/p"})", "Folders", 1},                      // missing
      {R"({"data":"/d","projects":"/d/p","datasets":"/d/s","more":1})", "Folders", 1},
      {R"({"label":"a","x1":1.0,"y1":1.0,"x2":2.0,"y2":2.0})", "LabelBox", 0},
      {R"({"label":"a","class_id":null,"x1":1.0,"y1":1.0,"x2":2.0,"y2":2.0})", "LabelBox", 1},  // null, not left out
      {R"({"label":"a","x1":1,"y1":1.0,"x2":2.0,"y2":2.0})", "LabelBox", 1},                    // 1 is not 1.0
      // A 32-bit number reads as its shortest 32-bit text: not widened, not beyond 32 bits.
      {R"({"label":"a","score":0.7,"x1":0.1,"y1":1e-7,"x2":16777216.0,"y2":-0.0})", "LabelBox", 0},
      {R"({"label":"a","score":0.699999988079071,"x1":1.0,"y1":1.0,"x2":2.0,"y2":2.0})", "LabelBox", 1},
      {R"({"label":"a","x1":0.1234567891,"y1":1.0,"x2":16777217.0,"y2":2.0})", "LabelBox", 2},
      {R"({"last":0.699999988079071,"best":0.1234567891,"count":1})", "MetricSummary", 0},  // 64-bit
      {R"({"path":"a","pictures":-1,"looks_bad":false})", "PictureFolder", 1},
      {R"({"x":"round","series":[]})", "Curves", 1},
      {R"({"x":"epoch","series":[{"name":"l","lower_is_better":true,"points":[[1.0]]}]})", "Curves", 1},
      {R"({"last":1.0,"best":1.0,"count":1})", "MetricSummary", 0},
      {R"({"b":{"last":1.0,"best":1.0,"count":1},"a":{"last":1.0,"best":1.0,"count":1}})", "{MetricSummary}", 1},
  };
  for (const Probe& p : probes) {
    test::ShapeChecker checker;
    // Compares only the count; the text of the JSON tells which probe went wrong.
    EXPECT_EQ(checker.check(Json::parse(p.json), p.record).size(), p.problems) << p.json;
  }
  test::ShapeChecker checker;
  // This stage has no further keys, so the tag alone makes a complete payload.
  EXPECT_TRUE(checker.check_progress(Json::parse(R"({"stage":"saving"})"), "AnomalyProgress").empty());
  // "features" needs both numbers, and only `total` is lacking here.
  EXPECT_EQ(checker.check_progress(Json::parse(R"({"stage":"features","done":1})"), "AnomalyProgress").size(), 1u);
  EXPECT_EQ(checker.check_progress(Json::parse(R"({"stage":"dreaming"})"), "AnomalyProgress").size(), 1u);
  // "stage" is in its right place as the fourth key, so the tag is accepted; the fault found is
  // the swapped order of the first two keys.
  EXPECT_FALSE(
      checker.check_progress(Json::parse(R"({"products":1,"product":0,"name":"","stage":"loading"})"), "ProductProgress")
          .empty());
}

}  // namespace
}  // namespace zorq::ipc
