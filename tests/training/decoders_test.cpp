// The line formats of training: recipe events, detector progress lines and training curves,
// each read from a table of good, damaged, unknown-key and duplicate-key texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/fileio.h"
#include "support/test_util.h"
#include "training/detector_progress.h"
#include "training/events.h"
#include "training/training_curves.h"

namespace zorq::training {
namespace {

// One row of the tables below, shared by the event, progress-line and curves-file tests. A null
// expected means refusal, which looks different by decoder: parse_event returns an empty optional,
// while parse_progress_line and decode_training_curves throw JsonReadError. The expected text is
// compared character by character, so key order, spacing and number form such as 3.0 all count.
struct Case {
  const char* text;
  const char* expected;  // the event written back, or nullptr when the text is no event
};

// Reading and writing back gives one normal form: keys in a fixed order, done 3 as 3.0, a missing
// label as an empty string, a missing value or step as null. The summary is free JSON and stays as
// it came, with b still before a. A wrong type, a missing required key, a tag in other letter
// case, a repeated key or text after the object makes the whole line no event.
TEST(RecipeEvents, ReadsAndWritesBackOneLine) {
  const Case cases[] = {
      // good
      {R"({"event":"progress","done":3,"total":10})", R"({"event":"progress","done":3.0,"total":10.0,"label":""})"},
      {R"({"total":10,"done":1.5,"label":"images","event":"progress"})", R"({"event":"progress","done":1.5,"total":10.0,"label":"images"})"},
      {R"({"event":"metric","name":"loss"})", R"({"event":"metric","name":"loss","value":null,"step":null})"},
      {R"({"event":"metric","name":"loss","value":null,"step":null})", R"({"event":"metric","name":"loss","value":null,"step":null})"},
      {R"({"event":"metric","name":"acc","value":0.25,"step":-2e3})", R"({"event":"metric","name":"acc","value":0.25,"step":-2000.0})"},
      {R"({"event":"done"})", R"({"event":"done","summary":null,"stopped":false})"},
      {R"({"event":"done","summary":{"b":1,"a":[1.5,"x"]},"stopped":true})", R"({"event":"done","summary":{"b":1,"a":[1.5,"x"]},"stopped":true})"},
      {R"({"event":"done","summary":"text"})", R"({"event":"done","summary":"text","stopped":false})"},
      {R"({"event":"status","message":"tab\there"})", R"({"event":"status","message":"tab\there"})"},
      {"  {\"event\":\"error\",\"message\":\"boom\"}\r", R"({"event":"error","message":"boom"})"},
      {R"({"event":"installing","message":"m"})", R"({"event":"installing","message":"m"})"},
      {R"({"event":"output","line":"l"})", R"({"event":"output","line":"l"})"},
      // unknown keys are ignored, whatever they hold
      {R"({"event":"stopping","x":{"deep":[1,{"y":null}]},"done":"no"})", R"({"event":"stopping"})"},
      {R"({"event":"status","message":"m","extra":[1,2]})", R"({"event":"status","message":"m"})"},
      // damaged
      {R"({"event":"progress","done":"1","total":4})", nullptr},
      {R"({"event":"done","stopped":1})", nullptr},
      {R"({"event":"Done"})", nullptr},
      {R"({"event":"Status","message":"m"})", nullptr},
      {R"({"event":"metric"})", nullptr},
      {R"({"event":"metric","name":"x","value":"1"})", nullptr},
      {R"({"event":"status"})", nullptr},
      {R"({"event":"status","message":null})", nullptr},
      {R"({"message":"m"})", nullptr},
      {R"({"event":5})", nullptr},
      {R"({"event":"done"} x)", nullptr},
      {R"({"event":"done"}{"event":"done"})", nullptr},
      {"", nullptr},
      {"plain text", nullptr},
      {"42", nullptr},
      {R"("done")", nullptr},
      {R"([{"event":"done"}])", nullptr},
      // duplicate keys
      {R"({"event":"status","message":"a","message":"b"})", nullptr},
      {R"({"event":"done","event":"done"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Event> event = parse_event(c.text);
    if (!c.expected) {
      EXPECT_FALSE(event.has_value());
      continue;
    }
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event_to_json(*event), c.expected);
  }
}

TEST(RecipeEvents, NumbersThatAreNotFiniteAreWrittenAsNull) {
  // JSON has no spelling for infinity or NaN, so both come out as null, just like a metric without
  // a value. Reading such a line back therefore gives an empty value, not the number that was
  // there.
  const Event e{Event::Metric{"m", std::numeric_limits<double>::infinity(), std::nan("")}};
  EXPECT_EQ(event_to_json(e), R"({"event":"metric","name":"m","value":null,"step":null})");
}

// Only standard output can carry events, and only of the kinds a script may send: output and
// installing records become plain output lines here, although parse_event reads them. Damaged
// records end up the same way. Blanks around an event are ignored, plain text keeps its blanks,
// and a line of nothing but blanks is dropped from either stream.
TEST(RecipeEvents, ClassifiesScriptLines) {
  struct Line {
    const char* line;
    bool from_stdout;
    const char* expected;  // nullptr: dropped
  };
  const Line lines[] = {
      {R"({"event":"status","message":"go"})", true, R"({"event":"status","message":"go"})"},
      {"  {\"event\":\"stopping\"}  ", true, R"({"event":"stopping"})"},
      {R"({"event":"status","message":"go"})", false, R"({"event":"output","line":"{\"event\":\"status\",\"message\":\"go\"}"})"},
      {R"({"event":"output","line":"x"})", true, R"({"event":"output","line":"{\"event\":\"output\",\"line\":\"x\"}"})"},
      {R"({"event":"installing","message":"x"})", true, R"({"event":"output","line":"{\"event\":\"installing\",\"message\":\"x\"}"})"},
      {R"({"event":"progress","done":"1","total":4})", true, R"({"event":"output","line":"{\"event\":\"progress\",\"done\":\"1\",\"total\":4}"})"},
      {"  plain  ", true, R"({"event":"output","line":"  plain  "})"},
      {"   ", true, nullptr},
      {"\t ", false, nullptr},
      {"", true, nullptr},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(l.line);
    const std::optional<Event> event = classify_script_line(l.line, l.from_stdout);
    if (!l.expected) {
      EXPECT_FALSE(event.has_value());
      continue;
    }
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event_to_json(*event), l.expected);
  }
}

TEST(RecipeEvents, MetricSummaryKeepsTheBestByTheNamesDirection) {
  MetricTable table;
  // Both metrics get 0.9, 0.7 and 0.8 in that order, so the last value, 0.8, is the best of
  // neither. The direction comes from the name alone: val_loss keeps the smallest, 0.7, and
  // accuracy the largest, 0.9.
  for (double v : {0.9, 0.7, 0.8}) {
    update_metric_summary(table, Event{Event::Metric{"val_loss", v, std::nullopt}});
    update_metric_summary(table, Event{Event::Metric{"accuracy", v, 3.0}});
  }
  // A metric without a value, one that is NaN and an event of another kind must all leave the
  // table alone, which the count of 3 for accuracy and the size of 2 confirm.
  update_metric_summary(table, Event{Event::Metric{"accuracy", std::nullopt, 1.0}});
  update_metric_summary(table, Event{Event::Metric{"accuracy", std::nan(""), 1.0}});
  update_metric_summary(table, Event{Event::Status{"not a metric"}});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table["val_loss"].last, 0.8);
  EXPECT_EQ(table["val_loss"].best, 0.7);
  EXPECT_EQ(table["val_loss"].count, 3u);
  EXPECT_EQ(table["accuracy"].best, 0.9);
  EXPECT_EQ(table["accuracy"].count, 3u);
  // val_loss was entered first, yet accuracy is written first: the order is by name, not by
  // arrival.
  EXPECT_EQ(dump_json(metric_table_json(table)),
            R"({"accuracy":{"last":0.8,"best":0.9,"count":3},"val_loss":{"last":0.8,"best":0.7,"count":3}})");
}

// Whole numbers are strict here: an epoch of 1.0, -1 or 4294967296 (2 to the 32nd) is refused,
// while the count train accepts 4294967296. Values are not checked against each other, so step 9
// of 3 passes. Missing scores become null and a missing augmented becomes 0, but elapsed and the
// done record's stopped are required. Keys of another record count as unknown, which is why
// loading may carry an epoch of "no".
TEST(DetectorProgress, ReadsOneLine) {
  const Case cases[] = {
      // good
      {R"({"event":"loading"})", R"({"event":"loading"})"},
      {R"({"event":"loading","x":{"a":[1]},"epoch":"no"})", R"({"event":"loading"})"},
      {R"({"epoch":2,"event":"epoch_start","steps":120,"epochs":40})", R"({"event":"epoch_start","epoch":2,"epochs":40,"steps":120})"},
      {R"({"event":"epoch","epoch":1,"epochs":2,"elapsed":3})", R"({"event":"epoch","epoch":1,"epochs":2,"map50":null,"map":null,"loss":null,"elapsed":3.0})"},
      {R"({"event":"epoch","epoch":1,"epochs":2,"map50":null,"map":0.5,"loss":1e-1,"elapsed":3.5})", R"({"event":"epoch","epoch":1,"epochs":2,"map50":null,"map":0.5,"loss":0.1,"elapsed":3.5})"},
      {R"({"event":"step","epoch":1,"epochs":2,"step":9,"steps":3,"elapsed":5})", R"({"event":"step","epoch":1,"epochs":2,"step":9,"steps":3,"loss":null,"elapsed":5.0})"},
      {R"({"event":"exported","classes":[],"train":0,"valid":0,"boxes":[]})", R"({"event":"exported","classes":[],"train":0,"valid":0,"boxes":[],"augmented":0})"},
      {R"({"event":"exported","classes":["a"],"train":4294967296,"valid":1,"boxes":[3,4],"augmented":2})", R"({"event":"exported","classes":["a"],"train":4294967296,"valid":1,"boxes":[3,4],"augmented":2})"},
      {R"({"event":"setup","classes":["a","b"],"device":"cpu"})", R"({"event":"setup","classes":["a","b"],"device":"cpu"})"},
      {R"({"event":"done","out":"o","classes":["a"],"resolution":640,"stopped":false})", R"({"event":"done","out":"o","classes":["a"],"resolution":640,"stopped":false})"},
      {R"({"event":"error","message":"m"})", R"({"event":"error","message":"m"})"},
      {R"({"event":"installing","message":"m"})", R"({"event":"installing","message":"m"})"},
      {R"({"event":"stopping"})", R"({"event":"stopping"})"},
      {" {\"event\":\"exporting\"} ", R"({"event":"exporting"})"},
      // damaged
      {R"({"event":"Loading"})", nullptr},
      {R"({"event":"step","epoch":1.0,"epochs":2,"step":1,"steps":3,"elapsed":5})", nullptr},
      {R"({"event":"epoch_start","epoch":4294967296,"epochs":1,"steps":1})", nullptr},
      {R"({"event":"epoch_start","epoch":-1,"epochs":1,"steps":1})", nullptr},
      {R"({"event":"done","out":"o","classes":[],"resolution":1})", nullptr},
      {R"({"event":"done","out":"o","classes":[],"resolution":1,"stopped":0})", nullptr},
      {R"({"event":"setup","device":"cpu"})", nullptr},
      {R"({"event":"setup","classes":["a",1],"device":"cpu"})", nullptr},
      {R"({"event":"exported","classes":[],"train":0,"valid":0,"boxes":[-1]})", nullptr},
      {R"({"event":"epoch","epoch":1,"epochs":2,"elapsed":null})", nullptr},
      {R"({"event":"loading"}{"event":"loading"})", nullptr},
      {R"({"event":"loading"} trailing)", nullptr},
      {"", nullptr},
      {"Epoch 1/40: loss 0.3", nullptr},
      // duplicate keys
      {R"({"event":"step","epoch":1,"epoch":1,"epochs":2,"step":1,"steps":3,"elapsed":5})", nullptr},
      {R"({"event":"loading","event":"loading"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.expected) {
      // Empty text and ordinary log lines throw as well; there is no quiet empty result as with
      // parse_event.
      EXPECT_THROW(parse_progress_line(c.text), JsonReadError);
      continue;
    }
    EXPECT_EQ(dump_json(progress_to_json(parse_progress_line(c.text))), c.expected);
  }
}

TEST(TrainingCurves, LowerIsBetterByWholeWords) {
  // Letter case is ignored, and an underscore, slash, hyphen, blank or é ends a word. A digit does
  // not, which is why val_loss2 and top1err below are no match while top1 error is.
  for (const char* yes : {"loss", "val_loss", "Loss/train", "train-MSE", "RMSE", "top1 error", "abs_err", "lossé"})
    EXPECT_TRUE(lower_is_better_metric(yes)) << yes;
  // A name that is not recognised counts as higher is better, the empty one included.
  for (const char* no : {"lossy", "mAP50", "f1", "accuracy", "top1err", "val_loss2", ""})
    EXPECT_FALSE(lower_is_better_metric(no)) << no;
}

TEST(TrainingCurves, PointsAndTheFileTheyMake) {
  Curves curves{"step", {}};
  // A point without a step gets the number of points already in its series plus one, not the last
  // step plus one. The first three get 1, 2 and 3, then 10 is given, and the last gets 5 because
  // four points came before it. Steps may therefore run backwards.
  for (auto [step, v] : std::vector<std::pair<std::optional<double>, double>>{
           {std::nullopt, 0.5}, {std::nullopt, 0.4}, {std::nullopt, 0.3}, {10.0, 0.2}, {std::nullopt, 0.1}})
    add_curve_point(curves, "loss", step, v);
  // Series names are matched with their letter case, so Loss starts a series of its own. Points
  // stay in the order they came, neither sorted nor merged: 5, 5 and 3 are all kept.
  add_curve_point(curves, "Loss", 5.0, 1);
  add_curve_point(curves, "Loss", 5.0, 2);
  add_curve_point(curves, "Loss", 3.0, 3);
  // A NaN value adds nothing, not even an empty series: the text below has no acc.
  add_curve_point(curves, "acc", 1.0, std::nan(""));
  EXPECT_EQ(training_curves_text(curves),
            R"({"x":"step","series":[{"name":"loss","lower_is_better":true,"points":[[1.0,0.5],[2.0,0.4],[3.0,0.3],[10.0,0.2],[5.0,0.1]]},)"
            R"({"name":"Loss","lower_is_better":true,"points":[[5.0,1.0],[5.0,2.0],[3.0,3.0]]}]})");

  zorq::test::TempDir dir;
  write_training_curves(dir.path(), curves);
  const std::optional<Curves> back = read_training_curves(dir.path());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(training_curves_text(*back), training_curves_text(curves));

  // Series without points write nothing and leave a file there alone.
  zorq::test::write_file(dir / "training-curves.json", "old");
  write_training_curves(dir.path(), Curves{"step", {Series{"a", false, {}}, Series{"b", true, {}}}});
  EXPECT_EQ(zorq::test::read_file(dir / "training-curves.json"), "old");
  // The text old is not JSON, yet reading the folder gives an empty optional where
  // decode_training_curves would throw. A missing folder gives the same answer.
  EXPECT_FALSE(read_training_curves(dir.path()).has_value());
  EXPECT_FALSE(read_training_curves(dir / "missing").has_value());
}

// The decoder needs x as text, the series list and, in each series, lower_is_better, which is not
// worked out from the name when missing. A point must be a list of exactly two numbers. Unknown
// keys and white space after the object are accepted; a byte order mark before it or a second
// object after it is not.
TEST(TrainingCurves, DecodesTheFile) {
  const Case cases[] = {
      {R"({"x":"epoch","series":[]})", R"({"x":"epoch","series":[]})"},
      {R"({"series":[{"points":[[3,0]],"lower_is_better":false,"name":"a"}],"x":"step"} )"
       "\n",
       R"({"x":"step","series":[{"name":"a","lower_is_better":false,"points":[[3.0,0.0]]}]})"},
      {R"({"x":"e","extra":{"n":[1]},"series":[{"name":"a","lower_is_better":true,"points":[],"more":1}]})",
       R"({"x":"e","series":[{"name":"a","lower_is_better":true,"points":[]}]})"},
      {R"({"x":"e","series":[{"name":"a","points":[]}]})", nullptr},
      {R"({"x":"e","series":[{"name":"a","lower_is_better":true,"points":[[1,2,3]]}]})", nullptr},
      {R"({"x":"e","series":[{"name":"a","lower_is_better":true,"points":[[1]]}]})", nullptr},
      {R"({"x":"e","series":[{"name":"a","lower_is_better":true,"points":[{"x":1,"y":2}]}]})", nullptr},
      {R"({"x":"e","series":[{"name":"a","lower_is_better":true,"points":[[1,null]]}]})", nullptr},
      {R"({"x":null,"series":[]})", nullptr},
      {R"({"x":"e","series":[],"series":[]})", nullptr},
      {R"({"x":"e","series":[]} {})", nullptr},
      {"\xEF\xBB\xBF{\"x\":\"e\",\"series\":[]}", nullptr},
      {R"({"series":[]})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.expected) {
      EXPECT_THROW(decode_training_curves(c.text), JsonReadError);
      continue;
    }
    EXPECT_EQ(training_curves_text(decode_training_curves(c.text)), c.expected);
  }
}

}  // namespace
}  // namespace zorq::training
