/*
 * Checks how a dataset is divided into a training part and a held-back part so that near copies
 * stay together. Names and video times turn into group keys, groups are taken in hash order until
 * about a fifth of the pictures is held, and picture hashes join look-alikes or report those left
 * on opposite sides. Tests of keys and picking build entries in memory, while those that need
 * pixels use a fixture that writes pictures and reads their records back. Expected ids rest on the
 * order of adding and on fixed seeds, so changing either changes the results.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "datasets/datasets_test_util.h"
#include "datasets/picture_maker.h"
#include "datasets/split.h"
#include "support/test_util.h"

namespace zorq::datasets {
namespace {

namespace fs = std::filesystem;
using test::add_test_picture;
using test::smooth_scene;

// Builds an entry in memory without writing a picture, which is enough where only names, ids and
// times decide. Without a name or a video time, such an entry gets the key "#" plus its id.
DatasetEntry named(std::string id, std::optional<std::string> name) {
  DatasetEntry e{std::move(id), test_record("images/x.jpg")};
  e.record.name = std::move(name);
  return e;
}

// Pictures "p00", "p01"... whose records carry the given names.
struct SplitFixture {
  // Must stay declared above `dir`, whose initialiser reads it.
  zorq::test::TempDir tmp;
  fs::path dir = tmp / "set";
  std::vector<DatasetEntry> entries;
  SplitFixture() { make_test_dataset(dir); }
  void add(std::optional<std::string> name, const imaging::RgbImage& img) {
    // The id is taken before the entry is appended, so it equals the entry's position: the first
    // picture is "p00". Tests rely on this when they expect "p04" and "p09" for positions 4 and 9.
    const std::string id = fmt::format("p{:02}", entries.size());
    dataset::Record r = test_record("");
    r.name = std::move(name);
    add_test_picture(dir, id, img, r);
    // The record is read back from disk because add_test_picture sets the image path and size on
    // its own copy, so `r` here still lacks them.
    entries.push_back({id, read_picture_label(dir, id)});
  }
  SplitOutcome split(SplitGrouping g, bool report = false) const { return hold_out_split(dir, entries, g, report); }
};

// The three "a" names share one key, so seven pictures make five groups. "e" comes first in hash
// order and holds one picture, which already is about a fifth of seven.
TEST(HoldOutSplit, SevenPicturesWithOneCopiedNameHoldBackTheFirstGroupInHashOrder) {
  SplitFixture f;
  uint32_t seed = 0;
  // Each picture gets its own seed, so grouping comes from the names alone and no look-alike join
  // can disturb the counts.
  for (const char* name : {"a", "a (1)", "a (2)", "b", "c", "d", "e"}) f.add(std::string(name), smooth_scene(seed++));
  const SplitOutcome out = f.split(SplitGrouping::automatic());
  EXPECT_EQ(out.held_ids, std::set<std::string>{"p06"});  // "e"
  const SplitReport& r = out.report;
  EXPECT_EQ(r.check, 1u);
  EXPECT_EQ(r.train, 6u);
  EXPECT_EQ(r.groups, 5u);
  EXPECT_EQ(r.check_groups, 1u);
  EXPECT_FALSE(r.few_groups);
  EXPECT_EQ(r.joined_look_alikes, 0u);
  // Only "a" is listed, with its three pictures; the four groups of a single picture give no
  // example.
  ASSERT_EQ(r.examples.size(), 1u);
  EXPECT_EQ(r.examples[0], (std::pair<std::string, uint64_t>{"a", 3}));

  std::vector<std::string> keys{"a", "b", "c", "d", "e"};
  // Pins the hash order that the expected "p06" rests on. If the hash function changed, this check
  // would fail along with the one on held_ids and show why.
  std::sort(keys.begin(), keys.end(), [](auto& x, auto& y) { return fnv1a_64(x) < fnv1a_64(y); });
  EXPECT_EQ(keys, (std::vector<std::string>{"e", "d", "a", "c", "b"}));
}

TEST(HoldOutSplit, NamePiecesFollowTheirRules) {
  struct Case {
    std::string in;
    std::optional<std::string> stripped;
  };
  // A copy mark is a number in brackets, or a number after "_", "-" or a space, at the very end of
  // the name. "img12" has no separator, "_12" would leave nothing in front, and in "photo (2).jpg"
  // the ending follows the mark, so these give no stripped name.
  for (const Case& c : std::vector<Case>{{"photo (12)", "photo"},
                                         {"photo(3)", "photo"},
                                         {"part (2) ", "part"},
                                         {"cam_0042", "cam"},
                                         {"shot-7", "shot"},
                                         {"a b 12", "a b"},
                                         {"img12", std::nullopt},
                                         {"12", std::nullopt},
                                         {"_12", std::nullopt},
                                         {"part ()", std::nullopt},
                                         {"part (x1)", std::nullopt},
                                         {"photo (2).jpg", std::nullopt}})
    EXPECT_EQ(strip_copy_suffix(c.in), c.stripped) << c.in;

  // Two exports of one picture differ only after ".rf.", so cutting there and then dropping "_jpg"
  // gives both the base "IMG_0001". A real ".jpg" ending is left in place.
  EXPECT_EQ(base_name_before_rf("IMG_0001_jpg.rf.5c2e9a"), "IMG_0001");
  EXPECT_EQ(base_name_before_rf("IMG_0001_jpg.rf.77b013"), "IMG_0001");
  EXPECT_EQ(base_name_before_rf("photo.jpg"), "photo.jpg");
  EXPECT_EQ(base_name_before_rf("x_tiff_png"), "x_tiff");  // one ending, once

  // The file ending goes first, then the first n parts between underscores are kept. Asking for
  // more parts than there are, as with "short" and 4, returns the whole name.
  EXPECT_EQ(leading_name_parts("IMG_5_0012.png", 1), "IMG");
  EXPECT_EQ(leading_name_parts("IMG_5_0012.png", 2), "IMG_5");
  EXPECT_EQ(leading_name_parts("IMG_5_0012.png", 3), "IMG_5_0012");
  EXPECT_EQ(leading_name_parts("short", 4), "short");

  dataset::Record r = test_record("images/x.jpg");
  r.source = "src";
  // A source counts as a name only for imported pictures, so it is ignored until the node becomes
  // "import" below.
  EXPECT_EQ(picture_origin_name(r), std::nullopt);
  r.node = "import";
  EXPECT_EQ(picture_origin_name(r), "src");
  r.name = "";
  EXPECT_EQ(picture_origin_name(r), std::nullopt);  // an empty name is no name, even for imports
  r.name = "own";
  EXPECT_EQ(picture_origin_name(r), "own");
}

TEST(HoldOutSplit, GroupKeysByGrouping) {
  // The result has one key per picture, in the order of the input, so the expected lists can be
  // read side by side with the entries.
  auto keys = [](std::vector<DatasetEntry> pics, SplitGrouping g) { return group_pictures(pics, g); };
  using V = std::vector<std::string>;
  // Copy marks join a base name only when a picture carries it.
  EXPECT_EQ(keys({named("1", "part (2)"), named("2", "part_2"), named("3", "part")}, SplitGrouping::automatic()),
            (V{"part", "part", "part"}));
  // Both names would strip to "part", but no picture carries that name, so each keeps its own and
  // they stay apart.
  EXPECT_EQ(keys({named("1", "part (2)"), named("2", "part_2")}, SplitGrouping::automatic()), (V{"part (2)", "part_2"}));
  // Stripping repeats as long as the shorter name is carried by some picture: "part (2) (3)" goes
  // to "part (2)" and from there to "part".
  EXPECT_EQ(keys({named("1", "part (2) (3)"), named("2", "part (2)"), named("3", "part")}, SplitGrouping::automatic()),
            (V{"part", "part", "part"}));
  // The same chain stops one step earlier, because "part" is missing here.
  EXPECT_EQ(keys({named("1", "part (2) (3)"), named("2", "part (2)")}, SplitGrouping::automatic()),
            (V{"part (2)", "part (2)"}));
  // Unlike copy marks, the ".rf." form joins even though no picture is named "IMG_0001".
  EXPECT_EQ(keys({named("1", "IMG_0001_jpg.rf.aa"), named("2", "IMG_0001_jpg.rf.bb")}, SplitGrouping::automatic()),
            (V{"IMG_0001", "IMG_0001"}));
  // Name parts: case matters, short names stay whole.
  EXPECT_EQ(keys({named("1", "IMG_5_001"), named("2", "IMG_5_002"), named("3", "IMG_6_001"), named("4", "img_5_003"),
                  named("5", "solo")},
                 SplitGrouping::name_parts(2)),
            (V{"IMG_5", "IMG_5", "IMG_6", "img_5", "solo"}));
  // Equal names do not matter here: the key is "#" plus the id, so no two pictures with different
  // ids share a group.
  EXPECT_EQ(keys({named("1", "a"), named("2", "a")}, SplitGrouping::each_picture()), (V{"#1", "#2"}));

  // Video frames without names go by five-second buckets of their source.
  std::vector<DatasetEntry> frames;
  // The bucket is the time divided by five and rounded down: 4.999 gives 0, 5.0 gives 1 and -0.5
  // gives -1. Rounding toward zero would put -0.5 in bucket 0 with the first frames.
  for (double t : {4.999, 0.0, 5.0, -0.5}) {
    DatasetEntry e = named(fmt::format("f{}", frames.size()), std::nullopt);
    e.record.source = "cam1";
    e.record.video_s = t;
    frames.push_back(e);
  }
  // It has neither a name nor a video time, so it can only stand alone under its id.
  frames.push_back(named("still", std::nullopt));
  EXPECT_EQ(keys(frames, SplitGrouping::name_parts(1)), (V{"cam1@0", "cam1@0", "cam1@1", "cam1@-1", "#still"}));
  EXPECT_EQ(keys(frames, SplitGrouping::automatic()), (V{"cam1@0", "cam1@0", "cam1@1", "cam1@-1", "#still"}));

  // One number encodes the choice: 0 is automatic, a positive number is the count of name parts,
  // and a negative one, whatever its size, puts each picture on its own.
  EXPECT_EQ(SplitGrouping::from_group(0).kind, SplitGrouping::Kind::Automatic);
  EXPECT_EQ(SplitGrouping::from_group(3).parts, 3u);
  EXPECT_EQ(SplitGrouping::from_group(-7).kind, SplitGrouping::Kind::EachPicture);
}

// Entries that automatic and name-part grouping can't join, since they have no name to share.
// Tests overwrite the names afterwards where they want groups.
std::vector<DatasetEntry> unnamed(size_t n) {
  std::vector<DatasetEntry> out;
  for (size_t i = 0; i < n; ++i) out.push_back(named(fmt::format("id{:03}", i), std::nullopt));
  return out;
}

// Turns the set of held ids back into ascending positions, so that a choice by position, such as
// every fifth, shows directly in the expected values.
std::vector<size_t> held_positions(const std::vector<DatasetEntry>& pics, const SplitOutcome& out) {
  std::vector<size_t> at;
  for (size_t i = 0; i < pics.size(); ++i)
    if (out.held_ids.contains(pics[i].id)) at.push_back(i);
  return at;
}

TEST(HoldOutSplit, SmallOrLopsidedGroupingsFallBackToEveryFifthPicture) {
  zorq::test::TempDir tmp;  // no thumbnails anywhere: nothing is hashed
  using P = std::vector<size_t>;

  // Twenty pictures in three groups.
  auto twenty = unnamed(20);
  // Names go round x, y, z, giving groups of 7, 7 and 6: too few groups for a useful split,
  // whichever of them is held.
  for (size_t i = 0; i < twenty.size(); ++i) twenty[i].record.name = std::string(1, char('x' + i % 3));
  for (auto g : {SplitGrouping::automatic(), SplitGrouping::name_parts(1)}) {
    const SplitOutcome out = hold_out_split(tmp.path(), twenty, g, false);
    // The fallback ignores the groups and holds positions 4, 9, 14 and 19, the last of each run of
    // five.
    EXPECT_EQ(held_positions(twenty, out), (P{4, 9, 14, 19}));
    EXPECT_TRUE(out.report.few_groups);
    // The report describes the split that was made, not the one asked for, so it counts twenty
    // single pictures instead of three names.
    EXPECT_EQ(out.report.groups, 20u);
    EXPECT_EQ(out.report.check_groups, 4u);
    EXPECT_TRUE(out.report.examples.empty());  // every key is "#{id}" now
  }

  // Every picture on its own: every fifth, and no fallback mark.
  const auto ten = unnamed(10);
  SplitOutcome out = hold_out_split(tmp.path(), ten, SplitGrouping::each_picture(), false);
  EXPECT_EQ(held_positions(ten, out), (P{4, 9}));
  // The same picks as a fallback would make, but they are what the caller asked for, so the mark
  // stays off.
  EXPECT_FALSE(out.report.few_groups);

  // One group first in hash order with more than 40 % of the pictures.
  auto lopsided = unnamed(10);
  // Six names are enough groups, so only size can trigger the fallback: "e" is first in hash order
  // and covers 5 of 10 pictures, which is 50 %.
  const std::vector<std::string> names{"e", "e", "e", "e", "e", "d", "a", "c", "b", "f"};
  for (size_t i = 0; i < 10; ++i) lopsided[i].record.name = names[i];
  out = hold_out_split(tmp.path(), lopsided, SplitGrouping::name_parts(1), false);
  EXPECT_EQ(held_positions(lopsided, out), (P{4, 9}));
  EXPECT_TRUE(out.report.few_groups);

  // One picture: its group is held back, unless every picture stands alone.
  const auto one = unnamed(1);
  EXPECT_EQ(hold_out_split(tmp.path(), one, SplitGrouping::automatic(), false).report.check, 1u);
  // Each picture on its own goes by position, and a lone picture sits at position 0, before the
  // first pick at position 4.
  EXPECT_EQ(hold_out_split(tmp.path(), one, SplitGrouping::each_picture(), false).report.check, 0u);

  // Four pictures in four groups: fewer than five pictures, so no fallback.
  const auto four = unnamed(4);
  out = hold_out_split(tmp.path(), four, SplitGrouping::automatic(), false);
  EXPECT_EQ(out.report.check, 1u);
  EXPECT_FALSE(out.report.few_groups);

  // Nothing at all.
  out = hold_out_split(tmp.path(), {}, SplitGrouping::automatic(), true);
  EXPECT_EQ(out.report.train + out.report.check + out.report.groups, 0u);
  EXPECT_FALSE(out.report.few_groups);
  // The text is compared whole, so it fixes the names and order of the fields and shows that empty
  // lists are written out, not left off.
  EXPECT_EQ(dump_json(split_report_json(out.report)),
            R"({"check":0,"train":0,"groups":0,"check_groups":0,"examples":[],"look_alikes":0,)"
            R"("look_alike_examples":[],"few_groups":false,"joined_look_alikes":0})");
}

// Both groupings hold 20 of 100 pictures but choose them differently: one by position, the other
// by the hash of each key. With groups of one picture, the target of 20 is met exactly.
TEST(HoldOutSplit, HundredSinglesHoldBackTheFirstTwentyKeysInHashOrder) {
  zorq::test::TempDir tmp;
  const auto pics = unnamed(100);
  const SplitOutcome out = hold_out_split(tmp.path(), pics, SplitGrouping::each_picture(), false);
  EXPECT_EQ(out.report.check, 20u);  // every fifth
  const SplitOutcome by_name = hold_out_split(tmp.path(), pics, SplitGrouping::name_parts(1), false);
  std::vector<std::string> keys;
  // Rebuilds the keys that unnamed pictures get, because the order comes from hashing the key with
  // its "#", not the bare id.
  for (const auto& p : pics) keys.push_back("#" + p.id);
  std::sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return fnv1a_64(a) < fnv1a_64(b); });
  std::set<std::string> first;
  // Drops the "#" again, since held_ids contains plain ids.
  for (size_t i = 0; i < 20; ++i) first.insert(keys[i].substr(1));
  EXPECT_EQ(by_name.held_ids, first);
  EXPECT_EQ(by_name.report.check_groups, 20u);
}

TEST(HoldOutSplit, PickSkipsGroupsBeyondOneAndAHalfTargetsAndKeepsTheLastGroupForTraining) {
  // Hash order e, d, a, c, b. Ten pictures: target 2, limit 3; "d" (3) would pass the limit.
  const std::vector<std::string> keys{"e", "d", "d", "d", "a", "c", "b", "b", "b", "b"};
  // Walked in hash order: "e" brings the held count to 1, "d" would make it 4 and is passed over,
  // and "a" brings it to 2, the target. "c" and "b" are then left for training.
  EXPECT_EQ(pick_held_out_groups(keys, keys.size()),
            (std::vector<bool>{true, false, false, false, true, false, false, false, false, false}));
  // Two groups: only the first in hash order may be held, whatever its size.
  EXPECT_EQ(pick_held_out_groups({"b", "d", "d", "d"}, 4), (std::vector<bool>{false, true, true, true}));
}

TEST(HoldOutSplit, HashesSeeBrightnessStepsAndFlatPicturesMatchNothing) {
  // The hash has 64 bits, one for each pair of neighbours in 8 rows of 9 values. This picture
  // already has that size, and its steps of 20 end at 160, so no value wraps.
  media::Picture8 ramp{9, 8, media::SampleLayout::Gray, {}};
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 9; ++x) ramp.samples.push_back(uint8_t(x * 20));
  EXPECT_EQ(perceptual_hashes(ramp).difference_hash, ~0ull);
  // The rows are identical, so reversing the whole buffer makes each row fall from left to right,
  // and no bit is set.
  std::reverse(ramp.samples.begin(), ramp.samples.end());
  const PictureHashes down = perceptual_hashes(ramp);
  EXPECT_EQ(down.difference_hash, 0ull);
  ASSERT_EQ(down.grey_profile.size(), 1024u);

  const media::Picture8 flat{40, 30, media::SampleLayout::Gray, zorq::PixelBytes(1200, 77)};
  // A flat picture has no contrast, so its profile is zero throughout and its similarity is 0 even
  // to itself. Its hash bits match its own exactly, so it is the profile that keeps flat pictures
  // from joining one another.
  const PictureHashes f = perceptual_hashes(flat);
  EXPECT_TRUE(std::all_of(f.grey_profile.begin(), f.grey_profile.end(), [](float v) { return v == 0; }));
  EXPECT_EQ(profile_similarity(f, f), 0.0f);
  EXPECT_FALSE(looks_alike(f, f));
  EXPECT_NEAR(profile_similarity(down, down), 1.0f, 1e-4);

  // The Hamming limit: 12 differing bits pass, 13 fail.
  PictureHashes a = down, b = down;
  // Both sides keep the same profile, so only the number of differing bits decides: 0xfff has 12
  // bits set and 0x1fff has 13.
  b.difference_hash = 0xfffull;
  EXPECT_TRUE(looks_alike(a, b));
  b.difference_hash = 0x1fffull;
  EXPECT_FALSE(looks_alike(a, b));
}

// Hashes made by the plain one-value-at-a-time filter before the row kernels took over: look-alike
// decisions stored with past splits rest on these exact values.
TEST(HoldOutSplit, HashesKeepTheirValuesForEveryLayout) {
  // Makes a repeatable picture: a slanted pattern that differs by channel, plus noise. The
  // expected hashes depend on the order of the loops, because the generator advances once per
  // sample.
  auto sample = [](uint32_t w, uint32_t h, media::SampleLayout layout, uint32_t seed) {
    media::Picture8 p{w, h, layout, {}};
    const unsigned ch = media::channel_count(layout);
    uint32_t v = seed;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        for (unsigned c = 0; c < ch; ++c) {
          // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on
          // each platform.
          v = v * 1664525u + 1013904223u;
          const int base = int((x * (37 + 11 * c) + y * (53 - 7 * c)) % 256);
          // The top four bits give noise from -8 to 7. Clamping matters near the ends: a base of
          // 250 with noise of 7 would be 257 and wrap to 1 in a byte.
          p.samples.push_back(uint8_t(std::clamp(base + int(v >> 28) - 8, 0, 255)));
        }
    return p;
  };
  // Hashes the raw bytes of the floats, so a change in the last bit of one value shows up, which a
  // comparison with a tolerance would let through.
  auto profile_bits = [](const std::vector<float>& v) {
    std::string bytes(v.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), v.data(), bytes.size());
    return fnv1a_64(bytes);
  };
  struct Case {
    uint32_t w, h;
    media::SampleLayout layout;
    uint32_t seed;
    uint64_t hash, profile;
  };
  using L = media::SampleLayout;
  // The sizes cover different scaling paths: plain shrinking, odd sides, a picture of only 3 rows
  // that has fewer than the hash's 8, and one already 9 x 8.
  for (const Case& c : {Case{320, 240, L::Rgb, 1, 0x8102000280000001ull, 0xb93a0c83ce3b6325ull},
                        Case{97, 61, L::Rgba, 2, 0xc292224449c81292ull, 0x88e9d71939fb4648ull},
                        Case{64, 48, L::Gray, 3, 0x98d18c6c6508f1aeull, 0x5cead026809f62cfull},
                        Case{1000, 3, L::Rgb, 4, 0x82c280c0a1c19181ull, 0x90deb2e50147f1b1ull},
                        Case{9, 8, L::GrayAlpha, 5, 0xfdfbf7dfbffdfbefull, 0x61d380d07323ebb0ull}}) {
    // Names the failing case in the output, since the hash values alone don't tell which picture
    // they belong to.
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " layout " << int(c.layout));
    const PictureHashes h = perceptual_hashes(sample(c.w, c.h, c.layout, c.seed));
    EXPECT_EQ(h.difference_hash, c.hash);
    EXPECT_EQ(profile_bits(h.grey_profile), c.profile);
  }
}

TEST(HoldOutSplit, NearDuplicatesJoinWithinTheLimitAndAreReported) {
  SplitFixture f;
  // 15 pictures: p00, p01, p02 look alike; the rest differ. Join limit max(2, 15/10) = 2.
  for (int i = 0; i < 3; ++i) f.add(fmt::format("dup{}", i), smooth_scene(100, 96, 72, i * 3));
  for (uint32_t i = 0; i < 12; ++i) f.add(fmt::format("other{}", i), smooth_scene(i));
  const SplitOutcome a = f.split(SplitGrouping::automatic());
  // The pair reaches the limit of two pictures; taking in dup2 would make three. "dup0" has no
  // separator before its digit, so the names play no part in the join.
  EXPECT_EQ(a.report.joined_look_alikes, 1u);  // dup1 takes dup0's key; dup2 stays apart
  // Which side the pair lands on depends on the hash of its key, so only being together is
  // checked.
  EXPECT_EQ(a.held_ids.contains("p00"), a.held_ids.contains("p01"));
  EXPECT_EQ(f.split(SplitGrouping::automatic()).held_ids, a.held_ids);  // same every run

  // Look-alikes that are both in training, and a flat picture, are not reported.
  SplitFixture g;
  for (int i = 0; i < 2; ++i) g.add(fmt::format("twin{}", i), smooth_scene(7, 96, 72, i * 4));
  for (uint32_t i = 0; i < 8; ++i) g.add(fmt::format("pic{}", i), smooth_scene(20 + i));
  g.add(std::nullopt, test::flat_scene(96, 72, 120));
  const SplitOutcome each = g.split(SplitGrouping::each_picture(), true);
  // Positions 4 and 9 are held, while the twins sit at 0 and 1 and the flat picture at 10, so all
  // three are in training.
  EXPECT_EQ(each.held_ids, (std::set<std::string>{"p04", "p09"}));
  EXPECT_EQ(each.report.look_alikes, 0u);

  SplitFixture h;
  for (uint32_t i = 0; i < 4; ++i) h.add(fmt::format("pic{}", i), smooth_scene(40 + i));
  h.add("copy", smooth_scene(40, 96, 72, 2));  // p04, held back, looks like p00
  const SplitOutcome rep = h.split(SplitGrouping::each_picture(), true);
  ASSERT_EQ(rep.report.look_alikes, 1u);
  ASSERT_EQ(rep.report.look_alike_examples.size(), 1u);
  // Examples give the pictures' names where they have them, not the ids "p04" and "p00".
  EXPECT_EQ(rep.report.look_alike_examples[0].check, "copy");
  EXPECT_EQ(rep.report.look_alike_examples[0].train, "pic0");
  EXPECT_GE(rep.report.look_alike_examples[0].similarity, 0.97f);
  const Json j = split_report_json(rep.report);
  std::vector<std::string> names;
  for (auto& [k, v] : j.items()) names.push_back(k);
  // The names are compared in sequence, so renaming, adding or reordering a field fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"check", "train", "groups", "check_groups", "examples", "look_alikes",
                                             "look_alike_examples", "few_groups", "joined_look_alikes"}));
  // The similarity is written with at most three decimals: rounding it once more must change
  // nothing, whereas 0.9987 would become 0.999 and fail.
  const double s = j["look_alike_examples"][0]["similarity"].get<double>();
  EXPECT_EQ(std::round(s * 1000) / 1000, s);
}

TEST(HoldOutSplit, GeneratedDatasetKeepsCopiesFramesAndLookAlikesOnOneSide) {
  SplitFixture f;
  std::map<std::string, std::vector<std::string>> together;  // what must share a side
  uint32_t seed = 0;
  // Does the fixture's job with a video time added, and files the id under the group whose
  // pictures must end up on the same side.
  auto add = [&](std::optional<std::string> name, const imaging::RgbImage& img, const std::string& group,
                 std::optional<double> video = std::nullopt) {
    const std::string id = fmt::format("p{:02}", f.entries.size());
    dataset::Record r = test_record("");
    r.name = std::move(name);
    r.video_s = video;
    // The source is shared, so time alone tells the videos apart: seconds 0 to 3 fall in bucket 0,
    // 10 to 13 in bucket 2 and 20 to 23 in bucket 4.
    r.source = "line";
    add_test_picture(f.dir, id, img, r);
    f.entries.push_back({id, read_picture_label(f.dir, id)});
    together[group].push_back(id);
  };
  for (int k = 0; k < 6; ++k) {
    const std::string base = fmt::format("IMG_{:04}", k);
    add(base + "_jpg.rf.aa", smooth_scene(seed), base);
    // The copies get seeds far apart and so look different, which leaves the names as the only
    // thing that can keep them together.
    add(base + "_jpg.rf.bb", smooth_scene(seed + 500), base);
    add(base + " (2)", smooth_scene(seed + 900), base);
    ++seed;
  }
  // Three videos of four frames, each within one five-second stretch.
  for (int k = 0; k < 12; ++k) add(std::nullopt, smooth_scene(seed++), fmt::format("video{}", k / 4), 10.0 * (k / 4) + k % 4);
  // "_a" and "_b" are not numbers, so the names don't join these two; only their looks can.
  add("shot_a", smooth_scene(300), "look");
  add("shot_b", smooth_scene(300, 96, 72, 3), "look");
  for (int k = 0; k < 10; ++k) add(fmt::format("single{}", k), smooth_scene(seed++), fmt::format("single{}", k));

  const SplitOutcome out = f.split(SplitGrouping::automatic(), true);
  EXPECT_FALSE(out.report.few_groups);
  EXPECT_GT(out.report.check, 0u);
  EXPECT_GT(out.report.train, out.report.check);
  // Compares each member with the first of its group, so the test holds whichever side a group
  // falls on.
  for (const auto& [group, ids] : together) {
    const bool side = out.held_ids.contains(ids.front());
    for (const auto& id : ids) EXPECT_EQ(out.held_ids.contains(id), side) << group << " " << id;
  }
  // Only the shot pair counts, as the other groups already share a key before looks are compared.
  EXPECT_EQ(out.report.joined_look_alikes, 1u);
  EXPECT_EQ(out.report.look_alikes, 0u);  // every look-alike is on its twin's side
  EXPECT_EQ(f.split(SplitGrouping::automatic(), true).held_ids, out.held_ids);
}

TEST(HoldOutSplit, GoodAndReviewedPicturesAreSplitFromTheFolder) {
  SplitFixture f;
  for (uint32_t i = 0; i < 6; ++i) {
    dataset::Record r = test_record("");
    // p0 and p3 become "ng", p1 and p4 "ok", and p2 and p5 have no verdict. Only p0 and p1 are
    // reviewed.
    r.verdict = i % 3 == 0 ? std::optional<std::string>("ng") : (i % 3 == 1 ? std::optional<std::string>("ok") : std::nullopt);
    r.reviewed = i < 2;
    add_test_picture(f.dir, fmt::format("p{}", i), smooth_scene(i), r);
  }
  const SplitReport good = split_good_pictures(f.dir, SplitGrouping::each_picture());
  // Pictures without a verdict count as good too: two "ok" and two unmarked make four.
  EXPECT_EQ(good.train + good.check, 4u);
  const SplitReport reviewed = split_reviewed_pictures(f.dir, SplitGrouping::each_picture());
  // Here the verdict doesn't matter, so the "ng" picture p0 takes part along with p1.
  EXPECT_EQ(reviewed.train + reviewed.check, 2u);
  EXPECT_TRUE(fs::exists(f.dir / "thumbs" / "p0.jpg"));  // the report made the missing thumbnails
  // A folder that doesn't exist is an error, not an empty split.
  EXPECT_THROW(split_good_pictures(f.tmp / "nothing", SplitGrouping::automatic()), Error);
}

}  // namespace
}  // namespace zorq::datasets
