/*
 * Pins down the text form of augmentation settings and the random draws made from them. A text is
 * parsed to a spec, the spec is printed in one canonical form, and a draw turns the spec and a
 * random state into concrete changes that can be described in words. Messages and notes are
 * compared whole, so a change of wording or key order has to be made here too. Each draw advances
 * the caller's state, which is why several tests keep a second copy of it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/error.h"
#include "imaging/augment.h"

namespace zorq::imaging {
namespace {

// A text that parses returns a marker no message equals, so a wrongly accepted text fails the
// comparison. Exceptions other than Error pass through to the test framework.
std::string parse_error(const std::string& text) {
  try {
    parse_augment_spec(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "(parsed)";
}

TEST(AugmentSpec, TextsParseToTheirCanonicalForm) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // Repeated flips add up, so v then h gives hv, until none, an empty value or the like clears
  // them; for the other keys the last entry wins. Output follows a fixed key order whatever the
  // input order, leaves out what is off, and writes `zoom` as `scale`.
  const Case cases[] = {
      {"", ""},
      {" ;; \n ;\r\n", ""},
      {"Flip", "flip=h"},
      {"flip=v\nflip=h", "flip=hv"},
      {"flip=VH", "flip=hv"},
      {"flip=hv; flip=none", ""},
      {"flip=both; flip=", ""},
      {"turn=No", ""},
      {"turn; turn=0; turn=yes", "turn"},
      {" Zoom = 0.3 ;", "scale=0.3"},
      {"blur=2; blur=1", "blur=1"},
      {"copies=4.0", "copies=4"},
      {"flip=hv; turn; rotate=15; copies=4", "flip=hv; turn; rotate=15; copies=4"},
      {"noise=0.05\r\nshift=+.1\r\ngamma=1e-1", "shift=0.1; gamma=0.1; noise=0.05"},
      {"rotate=0.0000001", "rotate=0.0000001"},
      {"brightness=0.2;contrast=0.3;blur=10", "brightness=0.2; contrast=0.3; blur=10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const AugmentSpec spec = parse_augment_spec(c.text);
    EXPECT_EQ(augment_spec_text(spec), c.canonical);
    // The canonical text must parse back to an equal spec, so printing may not lose digits, as
    // 0.0000001 would show.
    EXPECT_EQ(parse_augment_spec(augment_spec_text(spec)), spec);
  }
}

TEST(AugmentSpec, EveryRefusalHasItsMessage) {
  // `zoom` is accepted as a key but is not in this list.
  const std::string keys = "flip, turn, rotate, scale, shift, brightness, contrast, gamma, blur, noise, copies";
  struct Case {
    const char* text;
    std::string message;
  };
  // A message quotes the key the user typed, in lower case, so an alias is not replaced by
  // `scale`. nan, inf and 1e40 count as numbers out of range, and only the first `=` splits key
  // from value, which makes `15=3` the value that is refused.
  const Case cases[] = {
      {"flip=x", "`flip=x`: use h (left\u2013right), v (up\u2013down) or hv"},
      {"turn=2", "`turn=2`: write just `turn` to turn by 90\u00b0 steps"},
      {"turn=", "`turn=`: write just `turn` to turn by 90\u00b0 steps"},
      {"zoom=2", "`zoom` must be between 0 and 0.9"},
      {"Zoom=2", "`zoom` must be between 0 and 0.9"},
      {"noise=-0.1", "`noise` must be between 0 and 0.5"},
      {"rotate=nan", "`rotate` must be between 0 and 180"},
      {"rotate=inf", "`rotate` must be between 0 and 180"},
      {"rotate=1e40", "`rotate` must be between 0 and 180"},
      {"blur", "`blur` needs a value, e.g. blur=0.1"},
      {"blur=", "`blur` needs a value, e.g. blur=0.1"},
      {"copies", "`copies` needs a value, e.g. copies=4"},
      {"blur=abc", "`blur=abc` is not a number"},
      {"rotate=15=3", "`rotate=15=3` is not a number"},
      {"rotate=1e", "`rotate=1e` is not a number"},
      {"copies=2.5", "`copies` must be a whole number"},
      {"copies=25", "`copies` must be between 0 and 20"},
      {"sharpen=1", "`sharpen` is not a change ZORQ knows (" + keys + ")"},
      {"rotate=10; Sharpen", "`sharpen` is not a change ZORQ knows (" + keys + ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(AugmentSpec, ActiveOnlyWhenSomethingChanges) {
  // A number of copies alone alters no picture, so it does not make the spec active.
  EXPECT_FALSE(is_active(parse_augment_spec("copies=5")));
  EXPECT_FALSE(is_active(parse_augment_spec("")));
  for (const char* text : {"flip", "flip=v", "turn", "rotate=1", "scale=0.1", "shift=0.1", "brightness=0.1",
                           "contrast=0.1", "gamma=0.1", "blur=1", "noise=0.1"})
    EXPECT_TRUE(is_active(parse_augment_spec(text))) << text;
}

TEST(AugmentDraw, NothingEnabledDrawsTheIdentityInOneStep) {
  uint64_t state = augment_state(7);
  uint64_t expected = state;
  // Takes the one output the draw should use, which becomes the noise seed even with noise off,
  // and leaves `expected` where the draw must leave its state.
  const uint64_t seed = splitmix64_next(expected);
  const Augmentation a = draw_augmentation(AugmentSpec{}, state);
  EXPECT_EQ(state, expected);
  Augmentation identity;
  identity.noise_seed = seed;
  EXPECT_EQ(a, identity);
}

TEST(AugmentDraw, SameSeedSameDrawsAndValuesStayInRange) {
  const AugmentSpec spec = parse_augment_spec("flip=hv; turn; rotate=30; scale=0.2; shift=0.1; brightness=0.2; "
                                              "contrast=0.3; gamma=0.4; blur=4; noise=0.1");
  // Both states start equal and advance once per pass; an extra draw on either would put every
  // later comparison out of step.
  uint64_t s1 = augment_state(42), s2 = augment_state(42);
  bool blurred = false, sharp = false;
  for (int i = 0; i < 200; ++i) {
    const Augmentation a = draw_augmentation(spec, s1);
    EXPECT_EQ(a, draw_augmentation(spec, s2));
    EXPECT_LE(a.quarter_turns, 3);
    EXPECT_TRUE(a.angle >= -30.f && a.angle < 30.f);
    EXPECT_TRUE(a.scale >= 0.8f && a.scale < 1.2f);
    EXPECT_TRUE(std::fabs(a.shift_x) <= 0.1f && std::fabs(a.shift_y) <= 0.1f);
    // Gamma is bounded on a log scale: a setting of 0.4 allows about 0.67 to 1.49.
    EXPECT_TRUE(a.gamma >= std::exp(-0.4f) && a.gamma <= std::exp(0.4f));
    // Blur is either off or at least one pixel; nothing between 0 and 1 may be drawn.
    EXPECT_TRUE(a.blur_sigma == 0.f || (a.blur_sigma >= 1.f && a.blur_sigma < 4.f)) << a.blur_sigma;
    EXPECT_TRUE(a.noise >= 0.f && a.noise < 0.1f);
    (a.blur_sigma > 0.f ? blurred : sharp) = true;
  }
  EXPECT_TRUE(blurred && sharp);
  uint64_t other = augment_state(43);
  EXPECT_NE(draw_augmentation(spec, other), draw_augmentation(spec, s1));
}

TEST(AugmentDraw, BlurSigmaIsZeroExactlyWhenItsCoinIsZero) {
  const AugmentSpec spec = parse_augment_spec("blur=2");
  for (uint64_t seed = 0; seed < 50; ++seed) {
    uint64_t state = augment_state(seed), peek = state;
    // With blur alone enabled, the coin is the low bit of the first output. It is read from a copy
    // so that the draw still starts at the same state.
    const bool coin = (splitmix64_next(peek) & 1u) != 0;
    EXPECT_EQ(draw_augmentation(spec, state).blur_sigma > 0.f, coin) << seed;
  }
}

TEST(AugmentDescribe, NotesNameTheChangesAboveTheirThresholds) {
  Augmentation a;
  EXPECT_EQ(describe_augmentation(a), "unchanged");
  // A turn of 0.3 degrees and a zoom of 0.4 % are too small to be mentioned.
  a.angle = 0.3f;
  a.scale = 1.004f;
  EXPECT_EQ(describe_augmentation(a), "unchanged");
  a = {};
  a.mirror_lr = true;
  a.quarter_turns = 3;
  a.angle = -7.2f;
  a.scale = 1.12f;
  a.shift_x = 0.03f;
  a.shift_y = -0.1f;
  a.brightness = 0.04f;
  a.blur_sigma = 2.94f;
  EXPECT_EQ(describe_augmentation(a),
            "mirrored left\u2013right, turned 270\u00b0, rotated -7\u00b0, zoom 112 %, moved +3 %, -10 %, "
            "brightness +0.04, blur 2.9 px");
  a = {};
  a.mirror_ud = true;
  a.contrast = 0.85f;
  a.gamma = 1.234f;
  a.noise = 0.0123f;
  EXPECT_EQ(describe_augmentation(a), "mirrored up\u2013down, contrast 85 %, gamma 1.23, noise 0.012");
}

}  // namespace
}  // namespace zorq::imaging
