// Combine Pictures and Mask Logic in real graphs: their numbers, pairing of A with B,
// scaling of B, and the errors of an unconnected B.
#include <gtest/gtest.h>

#include "inspect_line_harness.h"
#include "one_block.h"

namespace zorq::nodes {
namespace {

using namespace line_test;

// A two-input block fed from "fa" and "fb" and collected at "out".
struct TwoInputs {
  World w;
  // Without `connect_b` the feeder "fb" still exists but leads nowhere, which is how the tests
  // leave B unconnected.
  TwoInputs(const std::string& kind, Json params, bool connect_b = true) {
    w.feed_node("fa").feed_node("fb").node("b", kind, std::move(params)).collect_node("out");
    w.edge("fa", "frames", "b", "a");
    if (connect_b) w.edge("fb", "frames", "b", "b");
    w.edge("b", "frames", "out", "in");
    w.start();
  }
  // B's picture, then A's of the same number; the result.
  Frame pair(const Frame& a, const Frame& b) {
    // The count is taken before sending, because one run serves many pairs and earlier results
    // stay collected. One more packet means that this pair's result is the last in the list.
    const size_t before = w.collected().of("out").size();
    // B goes first so that its picture is on the way before A asks for it. Both frames must carry
    // the same number when pairing is "same frame".
    w.feed("fb").frame(b);
    w.feed("fa").frame(a);
    EXPECT_TRUE(w.collected().wait_count("out", before + 1));
    return std::get<Frame>(w.collected().of("out").back());
  }
};

// Parsing the wanted text and dumping it again removes its line breaks and spacing, so just keys,
// values and their order are compared.
void expect_spec(const std::string& kind, const char* want) {
  const World w;
  EXPECT_EQ(dump_json(kind_json(w.library(), kind)), dump_json(Json::parse(want))) << kind;
  EXPECT_TRUE(w.library().get(kind)->raw16_inputs.empty()) << kind;
}

TEST(PairTransformSpecs, RegistryJsonMatchesTheDescriptorTables) {
  // One description of the pairing parameter is spliced into both specs, so the two blocks must
  // offer it with the same options, default and help.
  const char* pairing =
      R"J({"key":"pairing","label":"Pairing","type":"select","options":["same frame","latest"],"default":"same frame","help":"same frame: B's picture with A's frame number (two branches of one camera, or two folders whose files are in the same order); a B that sends one picture and ends, such as a reference image, is used for every A picture · latest: the newest B picture (two cameras, or a reference that changes)"})J";
  // The joined text is a temporary, and its c_str pointer stays valid until the call has returned.
  // Number forms count as well: a weight limit must dump as 0.0, not 0.
  expect_spec("transform.combine", (R"J({"kind":"transform.combine","category":"transform","title":"Combine Pictures",
    "description":"Per-pixel maths between two pictures: difference, add, subtract, multiply, blend",
    "inputs":[{"name":"a","type":"frame","required":true},{"name":"b","type":"frame","required":true}],
    "outputs":[{"name":"frames","type":"frame","required":false}],
    "params":[
     {"key":"operation","label":"Operation","type":"select","options":["difference","subtract","add","multiply","blend","darker","lighter"],"default":"difference","help":"difference: |A − B|, bright where they differ (compare with a reference) · subtract: A − B, negatives black · add: A + B · multiply: B as a gray mask darkens A · blend: mix by the weight below · darker / lighter: the darker or lighter of the two","hot":true},
     {"key":"weight","label":"B's weight (blend)","type":"number","min":0.0,"max":1.0,"step":0.05,"default":0.5,"help":"0 = only A, 1 = only B","hot":true},
     )J" + std::string(pairing) + R"J(],
    "keywords":["difference","subtract","add","multiply","blend","compare","golden image","reference","absdiff","arithmetic","two pictures","overlay"]})J").c_str());
  // B is not required here, unlike in Combine Pictures, because "not a" works on A alone. The
  // other operations check for B when the block runs.
  expect_spec("transform.mask_logic", (R"J({"kind":"transform.mask_logic","category":"transform","title":"Mask Logic",
    "description":"Combine black/white masks (and, or, xor, without, not), or keep a picture only where a mask is white",
    "inputs":[{"name":"a","type":"frame","required":true},{"name":"b","type":"frame","required":false}],
    "outputs":[{"name":"frames","type":"frame","required":false}],
    "params":[
     {"key":"operation","label":"Operation","type":"select","options":["and","or","xor","a without b","not a","keep a where b"],"default":"and","help":"and: white in both · or: white in either · xor: white in exactly one · a without b: white in A but not B · not a: swaps black and white (B not needed) · keep a where b: A's picture where B is white, black elsewhere","hot":true},
     {"key":"level","label":"White above","type":"integer","min":0,"max":254,"default":127,"help":"Mask pixels brighter than this count as white","hot":true},
     )J" + std::string(pairing) + R"J(],
    "keywords":["and","or","xor","not","invert","mask","boolean","apply mask","bitwise","combine masks","intersection","union"]})J").c_str());
}

TEST(CombinePictures, OperationsOnOnePixel) {
  struct Case {
    const char* operation;
    double weight;
    Rgb a, b, want;
  };
  // Multiply drops the remainder after adding 127: 200 * 100 + 127 = 20127 gives 78, and 1 * 128 +
  // 127 = 255 gives exactly 1. In the blend, 10 * 0.75 + 20 * 0.25 = 12.5 becomes 13. Add stops at
  // 255, where 200 + 100 would be 300.
  const Case cases[] = {
      {"difference", 0.5, {10, 200, 77}, {10, 200, 77}, {0, 0, 0}},  // a picture with itself is black
      {"difference", 0.5, {10, 200, 0}, {30, 100, 255}, {20, 100, 255}},
      {"subtract", 0.5, {10, 200, 50}, {30, 100, 50}, {0, 100, 0}},  // B brighter: black
      {"add", 0.5, {10, 200, 255}, {30, 100, 0}, {40, 255, 255}},    // saturates
      {"multiply", 0.5, {10, 200, 77}, {255, 255, 255}, {10, 200, 77}},
      {"multiply", 0.5, {10, 200, 77}, {0, 0, 0}, {0, 0, 0}},
      {"multiply", 0.5, {200, 128, 1}, {100, 128, 128}, {78, 64, 1}},  // (a b + 127) / 255
      {"blend", 0.0, {10, 200, 77}, {90, 0, 255}, {10, 200, 77}},
      {"blend", 1.0, {10, 200, 77}, {90, 0, 255}, {90, 0, 255}},
      {"blend", 0.25, {10, 200, 1}, {20, 0, 2}, {13, 150, 1}},  // 12.5 rounds up, 1.25 down
      {"darker", 0.5, {10, 200, 77}, {90, 0, 77}, {10, 0, 77}},  // per byte: mixes A and B
      {"lighter", 0.5, {10, 200, 77}, {90, 0, 77}, {90, 200, 77}},
  };
  // One running block serves all the cases, so the test also shows that operation and weight can
  // change while it runs.
  TwoInputs t("transform.combine", Json::object());
  // Each case gets a new frame number, so A cannot be paired with a B picture from an earlier
  // case.
  uint64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.operation << " " << c.weight);
    // The parameters change between pairs, when no picture is on its way: pair returns after the
    // result has arrived, and the next pictures are sent after both values are set.
    ASSERT_TRUE(t.w.set_param("b", "operation", c.operation));
    ASSERT_TRUE(t.w.set_param("b", "weight", c.weight));
    const Frame out = t.pair(rgb_frame({c.a}, 1, 1, seq), rgb_frame({c.b}, 1, 1, seq));
    EXPECT_EQ(pixels_of(out), std::vector<Rgb>{c.want});
    EXPECT_EQ(out.seq, seq);
    ++seq;
  }
  ASSERT_TRUE(t.w.finish());
  // An error that stops the block after its last result would not show in the pixels, so the end
  // of the run is checked as well.
  EXPECT_FALSE(t.w.events().stopped()->error.has_value());
}

TEST(MaskLogic, OperationsAndTheLevel) {
  // Lumas of A: 0, 127, 128, 217; of B: 255, 0, 130, 0.
  const Frame a = rgb_frame({{0, 0, 0}, {127, 127, 127}, {128, 128, 128}, {200, 250, 90}}, 4, 1, 0);
  // The third pixel is not gray, so its luma has to be worked out from three different channels
  // before it is compared with the level.
  const Frame b = rgb_frame({{255, 255, 255}, {0, 0, 0}, {120, 135, 128}, {0, 0, 0}}, 4, 1, 0);
  const Rgb W{255, 255, 255}, K{0, 0, 0};
  struct Case {
    const char* operation;
    int level;
    std::vector<Rgb> want;
  };
  // At level 200 just A's 217 and B's 255 are white, so "or" lights the first and last pixels. At
  // level 0 "not a" keeps white just where A is fully black. "keep a where b" lets the first pixel
  // through too, but A is black there.
  const Case cases[] = {
      {"and", 127, {K, K, W, K}},  // luma 127 is not above 127, 128 is
      {"or", 127, {W, K, W, W}},
      {"xor", 127, {W, K, K, W}},
      {"a without b", 127, {K, K, K, W}},
      {"not a", 127, {W, W, K, K}},
      {"keep a where b", 127, {K, K, {128, 128, 128}, K}},
      {"keep a where b", 0, {K, K, {128, 128, 128}, K}},
      {"or", 200, {W, K, K, W}},  // one level for both masks
      {"not a", 0, {W, K, K, K}},
  };
  TwoInputs t("transform.mask_logic", Json::object());
  uint64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.operation << " " << c.level);
    ASSERT_TRUE(t.w.set_param("b", "operation", c.operation));
    ASSERT_TRUE(t.w.set_param("b", "level", c.level));
    // The shared pictures are copied so that both can take this case's number. Equal numbers let
    // them pair, and a new one keeps an earlier B out.
    Frame fa = a, fb = b;
    fa.seq = fb.seq = seq++;
    const Frame out = t.pair(fa, fb);
    EXPECT_EQ(out.width, 4u);
    EXPECT_EQ(pixels_of(out), c.want);
  }
  // keep a where b keeps colours, not only grays.
  ASSERT_TRUE(t.w.set_param("b", "operation", "keep a where b"));
  ASSERT_TRUE(t.w.set_param("b", "level", 100));
  // The number 50 lies beyond those used in the loop. The luma of this colour is above the level
  // of 100, so B counts as white and A's three channels must come through unchanged.
  const Frame out = t.pair(rgb_frame({{200, 250, 90}}, 1, 1, 50), rgb_frame({{200, 250, 90}}, 1, 1, 50));
  EXPECT_EQ(pixels_of(out), (std::vector<Rgb>{{200, 250, 90}}));
}

TEST(CombinePictures, AReferencePictureOfAnotherSizeServesEveryFrameScaledOnce) {
  TwoInputs t("transform.combine", Json::object());
  // B: one white picture, then B ends; A: three pictures of another size and numbers.
  t.w.feed("fb").frame(rgb_frame({{255, 255, 255}}, 1, 1, 0, "golden"));
  // Closing B after one picture makes it a reference. Its number is 0 and A's are 5, 6 and 9, so
  // pairing by number alone would give no results.
  t.w.feed("fb").close();
  for (uint64_t s : {5, 6, 9}) t.w.feed("fa").frame(rgb_frame(std::vector<Rgb>(6, {55, 0, 255}), 3, 2, s));
  ASSERT_TRUE(t.w.finish());
  const auto out = t.w.collected().all<Frame>("out");
  ASSERT_EQ(out.size(), 3u);
  // Size, source name and number come from A, not from the reference called "golden". The pixels
  // are |55 - 255| = 200, |0 - 255| = 255 and |255 - 255| = 0.
  for (const Frame& f : out) {
    EXPECT_EQ(f.width, 3u);
    EXPECT_EQ(f.height, 2u);
    EXPECT_EQ(*f.source, "cam");
    EXPECT_EQ(pixels_of(f), std::vector<Rgb>(6, {200, 255, 0}));
  }
  EXPECT_EQ(out[2].seq, 9u);
  // Three pictures give one line about scaling, so the message is not repeated for each A.
  EXPECT_EQ(t.w.events().texts("b"), std::vector<std::string>{"B is 1\u00d71, scaled to A's 3\u00d72"});
  EXPECT_EQ(t.w.events().handled("b"), 3u);
}

TEST(CombinePictures, SameFramePairsByNumberAndSkipsWhenBIsAhead) {
  TwoInputs t("transform.combine", {{"operation", "subtract"}});
  // B already holds number 3 and none with 2: A 2 is skipped at once, A 3 pairs.
  t.w.feed("fb").frame(rgb_frame({{1, 1, 1}}, 1, 1, 3));
  // B's picture 3 shows that B has moved past 2, so this picture is dropped without waiting for B
  // to end.
  t.w.feed("fa").frame(rgb_frame({{100, 100, 100}}, 1, 1, 2));
  t.w.feed("fa").frame(rgb_frame({{100, 100, 100}}, 1, 1, 3));
  ASSERT_TRUE(t.w.finish());
  const auto out = t.w.collected().all<Frame>("out");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, 3u);
  // The result is 100 - 1 = 99 and keeps number 3, so the skipped picture neither used up B's
  // picture nor shifted the pairing.
  EXPECT_EQ(pixels_of(out[0]), (std::vector<Rgb>{{99, 99, 99}}));
  EXPECT_EQ(t.w.events().texts("b", runtime::LogLevel::Warn),
            std::vector<std::string>{"1 picture on A had no picture with the same frame number on B, and was skipped; "
                                     "if they come from different places, try Pairing: latest"});
  EXPECT_EQ(t.w.events().handled("b"), 1u);  // skipped pictures are not counted
}

TEST(CombinePictures, LatestUsesTheNewestBAndSkipsWhenBEndsEmpty) {
  {
    TwoInputs t("transform.combine", {{"pairing", "latest"}, {"operation", "add"}});
    // Before B's first picture A waits; then every A gets the newest B there is.
    t.w.feed("fa").frame(rgb_frame({{10, 10, 10}}, 1, 1, 1));
    t.w.feed("fb").frame(rgb_frame({{1, 1, 1}}, 1, 1, 70, "other"));
    // Waiting here ties the first A to B's first picture, 10 + 1 = 11. If B's next pictures were
    // sent sooner, one of them could be the newest when A is handled.
    ASSERT_TRUE(t.w.collected().wait_count("out", 1));
    t.w.feed("fb").frame(rgb_frame({{2, 2, 2}}, 1, 1, 71, "other"));
    t.w.feed("fb").frame(rgb_frame({{3, 3, 3}}, 1, 1, 72, "other"));
    t.w.feed("fb").close();
    // A's next picture is held back until the queue is closed, which happens after B's last
    // pictures have been sent. Otherwise A could meet the 2 instead of the 3.
    ASSERT_TRUE(eventually([&] { return t.w.run().shared()->queues.at(1)->is_closed(); }));
    t.w.feed("fa").frame(rgb_frame({{20, 20, 20}}, 1, 1, 2));
    t.w.feed("fa").frame(rgb_frame({{30, 30, 30}}, 1, 1, 3));
    ASSERT_TRUE(t.w.finish());
    const auto out = t.w.collected().all<Frame>("out");
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(pixels_of(out[0]), (std::vector<Rgb>{{11, 11, 11}}));
    // The newest B is kept after B has ended and can be used again: 20 + 3 = 23 here and 30 + 3 =
    // 33 next. The numbers 1 to 3 on A and 70 to 72 on B play no part in this mode.
    EXPECT_EQ(pixels_of(out[1]), (std::vector<Rgb>{{23, 23, 23}}));
    EXPECT_EQ(pixels_of(out[2]), (std::vector<Rgb>{{33, 33, 33}}));
  }
  {
    // B ends without having sent a picture, so A has nothing to pair with. A's picture is dropped
    // with one warning, and the run still ends without an error.
    TwoInputs t("transform.combine", {{"pairing", "latest"}});
    t.w.feed("fb").close();
    t.w.feed("fa").frame(rgb_frame({{10, 10, 10}}, 1, 1, 1));
    ASSERT_TRUE(t.w.finish());
    EXPECT_TRUE(t.w.collected().of("out").empty());
    EXPECT_EQ(t.w.events().texts("b", runtime::LogLevel::Warn).size(), 1u);
    EXPECT_FALSE(t.w.events().stopped()->error.has_value());
  }
}

TEST(MaskLogic, WithoutBOnlyNotAWorks) {
  {
    TwoInputs t("transform.mask_logic", {{"operation", "and"}}, false);
    // No picture is sent in this part: the missing B already stops the block when it starts.
    ASSERT_TRUE(t.w.events().wait_stopped());
    ASSERT_TRUE(t.w.events().stopped()->error.has_value());
    EXPECT_NE(t.w.events().stopped()->error->find("connect a second mask to input B (only 'not a' works without it)"),
              std::string::npos);
  }
  {
    TwoInputs t("transform.mask_logic", {{"operation", "not a"}}, false);
    t.w.feed("fa").frame(rgb_frame({{0, 0, 0}, {255, 255, 255}}, 2, 1, 4));
    // The result is awaited before the operation changes, so this picture is certain to be handled
    // as "not a".
    ASSERT_TRUE(t.w.collected().wait_count("out", 1));
    EXPECT_EQ(pixels_of(std::get<Frame>(t.w.collected().of("out")[0])),
              (std::vector<Rgb>{{255, 255, 255}, {0, 0, 0}}));
    // A live change away from "not a" ends the block at its next picture.
    ASSERT_TRUE(t.w.set_param("b", "operation", "or"));
    t.w.feed("fa").frame(rgb_frame({{0, 0, 0}}, 1, 1, 5));
    ASSERT_TRUE(t.w.events().wait_stopped());
    ASSERT_TRUE(t.w.events().stopped()->error.has_value());
    EXPECT_NE(t.w.events().stopped()->error->find("connect a second mask to input B"), std::string::npos);
  }
}

TEST(MaskLogic, Gray16OnBothInputsArrivesAsDisplayLevels) {
  TwoInputs t("transform.mask_logic", {{"operation", "xor"}});
  // 12 significant bits: 4095 shows white, 2048 as 128, 2032 as 127.
  const std::vector<uint16_t> va = {4095, 2048, 2032, 0}, vb = {4095, 0, 4095, 0};
  // Both frames get the same number, 8, as the default pairing needs. Each is 4 pixels wide and 1
  // high, one pixel per value.
  const Frame a = Frame::from_gray16(share_text("cam"), 8, 4, 1, va, ValueScale::make(12));
  const Frame b = Frame::from_gray16(share_text("cam"), 8, 4, 1, vb, ValueScale::make(12));
  const Frame out = t.pair(a, b);
  // White on both sides gives black under xor, so the first pixel is 0, while the two mixed pixels
  // in the middle are 1.
  EXPECT_EQ(white_of(out), (std::vector<uint8_t>{0, 1, 1, 0}));
}

}  // namespace
}  // namespace zorq::nodes
