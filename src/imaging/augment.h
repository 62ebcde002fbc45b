#pragma once
// Training augmentation: the user's text form (AugmentSpec), one random draw from it
// (Augmentation), and applying a draw to a picture, its mask and its labelled boxes with
// one shared geometry. Used by the dataset export, the trainers and the preview, so it
// lives here at the bottom of the module stack.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorq::imaging {

struct AugmentSpec {
  bool flip_h = false;
  bool flip_v = false;
  bool turn = false;
  float rotate = 0.f;      // degrees, 0..180
  float scale = 0.f;       // 0..0.9
  float shift = 0.f;       // 0..0.5
  float brightness = 0.f;  // 0..1
  float contrast = 0.f;    // 0..1
  float gamma = 0.f;       // 0..1 (log of the exponent)
  float blur = 0.f;        // sigma, 0..10
  float noise = 0.f;       // 0..0.5
  uint32_t copies = 0;     // 0..20
  bool operator==(const AugmentSpec&) const = default;
};

struct Augmentation {
  float shift_x = 0.f;
  float shift_y = 0.f;
  uint64_t noise_seed = 0;
  float angle = 0.f;  // degrees, clockwise on screen
  float scale = 1.f;
  float contrast = 1.f;
  float brightness = 0.f;
  float gamma = 1.f;
  float blur_sigma = 0.f;
  float noise = 0.f;
  uint8_t quarter_turns = 0;
  bool mirror_lr = false;
  bool mirror_ud = false;
  bool operator==(const Augmentation&) const = default;
};

// Mixed into every job's seed before its first draw.
inline constexpr uint64_t AUGMENT_SEED_MIX = 0x6a09e667f3bcc908ull;

// The generator state a job starts from for `seed`.
constexpr uint64_t augment_state(uint64_t seed) noexcept { return seed ^ AUGMENT_SEED_MIX; }

// One SplitMix64 step on `state`: advances it and returns the output.
uint64_t splitmix64_next(uint64_t& state) noexcept;

// Throws Error with the first problem, worded for the user.
AugmentSpec parse_augment_spec(std::string_view text);
// Canonical text; parse_augment_spec gives the same setting back.
std::string augment_spec_text(const AugmentSpec& spec);
// Whether the setting changes anything (copies alone do not count).
bool is_active(const AugmentSpec& spec);
// One draw; advances `state`. Changes the setting leaves off take no output.
Augmentation draw_augmentation(const AugmentSpec& spec, uint64_t& state);
// The editor's note for a draw ("mirrored left–right, rotated -7°, ..."), "unchanged" for none.
std::string describe_augmentation(const Augmentation& aug);

// Source pixel centre (x, y) lands on (m00 x + m01 y + m02, m10 x + m11 y + m12).
struct AugmentGeometry {
  float m00 = 1.f, m01 = 0.f, m02 = 0.f;
  float m10 = 0.f, m11 = 1.f, m12 = 0.f;
  uint32_t out_width = 0;
  uint32_t out_height = 0;
};

AugmentGeometry augmentation_matrix(const Augmentation& aug, uint32_t width, uint32_t height);
// Mirrors, turns, rotation, zoom or shift present.
bool needs_geometry(const Augmentation& aug);

struct AugmentedPicture {
  std::vector<uint8_t> bytes;  // width * height * channels, rows packed
  uint32_t width = 0;
  uint32_t height = 0;
};

// Geometry (bilinear, mirrored borders) then contrast/brightness, gamma, blur and noise.
// `bytes` holds at least width * height * channels bytes; channels 1 to 4.
AugmentedPicture augment_picture(const Augmentation& aug, std::span<const uint8_t> bytes, uint32_t width,
                                 uint32_t height, uint32_t channels);
// The same into `out`, whose buffer is kept when it is large enough, so a caller making
// many pictures in a row pays for fresh memory once. `bytes` must not lie in out.bytes.
void augment_picture_into(const Augmentation& aug, std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                          uint32_t channels, AugmentedPicture& out);
// The same geometry with nearest pixels; values are never mixed.
AugmentedPicture augment_mask(const Augmentation& aug, std::span<const uint8_t> mask, uint32_t width,
                              uint32_t height);

// Edges in pixel units: a box over columns 0..9 has x1 0 and x2 10.
struct AugmentBox {
  float x1 = 0.f, y1 = 0.f, x2 = 0.f, y2 = 0.f;
  bool operator==(const AugmentBox&) const = default;
};

// The upright box around the moved corners, clipped to the output; none when under 2 px
// wide or high, or under 30 % of it is left inside.
std::optional<AugmentBox> augment_boxes(const Augmentation& aug, const AugmentBox& box, uint32_t width,
                                        uint32_t height);

}  // namespace zorq::imaging
