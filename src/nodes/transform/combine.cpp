/*
 * Makes one picture out of two: each picture on input A is matched with a B partner and the pair
 * goes through per-pixel arithmetic or black/white mask logic. PairNode holds the shared loop,
 * which checks the setup once, takes pairs from PairedFrames, calls the subclass's combine() and
 * sends the result on "frames". The pairing mode is fixed when the block is built, while
 * operation, weight and level are looked up again for each pair. Option texts in the specs must
 * stay identical to those in combine_op() and mask_op(), which fall back to a default on a
 * mismatch.
 */
#include "nodes/transform/combine.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"
#include "imaging/arithmetic.h"
#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;
using runtime::NodeKind;

namespace {

constexpr const char* kPairingHelp =
    "same frame: B's picture with A's frame number (two branches of one camera, or two folders whose files are in "
    "the same order); a B that sends one picture and ends, such as a reference image, is used for every A picture "
    "\u00b7 latest: the newest B picture (two cameras, or a reference that changes)";

constexpr const char* kNoSecondMask = "connect a second mask to input B (only 'not a' works without it)";

// Difference has no test of its own: it is both the select's default and the result for a text
// that matches nothing, so a renamed option would silently act as difference.
imaging::CombineOp combine_op(const std::string& text) {
  using imaging::CombineOp;
  if (text == "subtract") return CombineOp::Subtract;
  if (text == "add") return CombineOp::Add;
  if (text == "multiply") return CombineOp::Multiply;
  if (text == "blend") return CombineOp::Blend;
  if (text == "darker") return CombineOp::Darker;
  if (text == "lighter") return CombineOp::Lighter;
  return CombineOp::Difference;
}

// And is the fallback here, so "and" is matched by reaching the end.
imaging::MaskOp mask_op(const std::string& text) {
  using imaging::MaskOp;
  if (text == "or") return MaskOp::Or;
  if (text == "xor") return MaskOp::Xor;
  if (text == "a without b") return MaskOp::AWithoutB;
  if (text == "not a") return MaskOp::NotA;
  if (text == "keep a where b") return MaskOp::KeepAWhereB;
  return MaskOp::And;
}

// A block driven by its input A: each A picture with its B partner becomes one picture.
class PairNode : public runtime::Node {
 public:
  explicit PairNode(bool latest) : latest_(latest) {}

  void run(NodeContext& ctx) override {
    // Runs before the pairing object exists, so a setup error thrown here stops the block before
    // it takes a picture.
    start(ctx);
    runtime::PairedFrames pairs(ctx, "a", "b", latest_);
    while (auto p = pairs.next()) {
      // Busy time runs from the end of the pairing step (B already scaled) to the end of sending.
      const auto in_hand = std::chrono::steady_clock::now();
      // The pointer to B refers into p, which lasts for this one turn of the loop, so combine()
      // must not keep it; null tells it that A came without a partner.
      ctx.send("frames", Packet(combine(ctx, p->a, p->b ? &*p->b : nullptr)));
      ctx.count_packet(in_hand);
    }
  }

 protected:
  // Checks made once, before anything is received.
  virtual void start(NodeContext&) {}
  virtual Frame combine(NodeContext& ctx, const Frame& a, const Frame* b) = 0;

 private:
  bool latest_;
};

class CombineNode final : public PairNode {
 public:
  using PairNode::PairNode;

 private:
  Frame combine(NodeContext& ctx, const Frame& a, const Frame* b) override {
    // The spec requires B, yet the partner is still optional in a pair, so this guards the
    // dereference below.
    if (!b) throw Error("connect a picture to input B");
    const std::string operation = ctx.text("operation");
    const imaging::CombineOp op = combine_op(operation);
    // The weight is looked up for blend alone and passed as 0 otherwise.
    const float weight = op == imaging::CombineOp::Blend ? static_cast<float>(ctx.number("weight")) : 0.f;
    return imaging::combine_frames(a, *b, op, weight);
  }
};

class MaskLogicNode final : public PairNode {
 public:
  using PairNode::PairNode;

 private:
  void start(NodeContext& ctx) override {
    // An unconnected B is refused up front unless the operation starts as "not a", which needs A
    // alone.
    if (!ctx.optional_input("b") && ctx.text("operation") != "not a") throw Error(kNoSecondMask);
  }
  Frame combine(NodeContext& ctx, const Frame& a, const Frame* b) override {
    // The spec's 0 to 254 passes unchanged; only the low byte of anything larger is kept, so 300
    // would become 44.
    const auto level = static_cast<uint8_t>(ctx.integer("level") & 0xff);
    const imaging::MaskOp op = mask_op(ctx.text("operation"));
    // Repeats the test from start() because the operation is a hot param: a block that began with
    // "not a" and no B may later be switched to "and".
    if (op != imaging::MaskOp::NotA && !b) throw Error(kNoSecondMask);
    return imaging::mask_logic_frames(a, b, op, level);
  }
};

// Read at build time and stored in the node, in line with the pairing param lacking the hot() mark
// that the other params carry.
bool latest_pairing(runtime::BuildContext& b) { return b.view().text("pairing") == "latest"; }

}  // namespace

ParamSpec pairing_param() {
  return ParamSpec::select("pairing", "Pairing", "same frame", {"same frame", "latest"}).help(kPairingHelp);
}

// PairNode::run() uses these port names as strings, so a rename has to be made in both places.
NodeSpec pair_transform_spec_base(std::string kind, std::string title, std::string description, bool b_required) {
  return NodeSpec::make(std::move(kind), NodeCategory::Transform, std::move(title), std::move(description))
      .input(PortSpec::required("a", PortKind::Frame))
      .input(b_required ? PortSpec::required("b", PortKind::Frame) : PortSpec::optional("b", PortKind::Frame))
      .output(PortSpec::optional("frames", PortKind::Frame));
}

NodeSpec transform_combine_spec() {
  return pair_transform_spec_base("transform.combine", "Combine Pictures",
                                  "Per-pixel maths between two pictures: difference, add, subtract, multiply, blend",
                                  true)
      .param(ParamSpec::select("operation", "Operation", "difference",
                               {"difference", "subtract", "add", "multiply", "blend", "darker", "lighter"})
                 .help("difference: |A \u2212 B|, bright where they differ (compare with a reference) \u00b7 subtract: "
                       "A \u2212 B, negatives black \u00b7 add: A + B \u00b7 multiply: B as a gray mask darkens A "
                       "\u00b7 blend: mix by the weight below \u00b7 darker / lighter: the darker or lighter of the "
                       "two")
                 .hot())
      .param(ParamSpec::number("weight", "B's weight (blend)", 0.5, 0, 1, 0.05).help("0 = only A, 1 = only B").hot())
      .param(pairing_param());
}

NodeSpec transform_mask_logic_spec() {
  return pair_transform_spec_base(
             "transform.mask_logic", "Mask Logic",
             "Combine black/white masks (and, or, xor, without, not), or keep a picture only where a mask is white",
             false)
      .param(ParamSpec::select("operation", "Operation", "and",
                               {"and", "or", "xor", "a without b", "not a", "keep a where b"})
                 .help("and: white in both \u00b7 or: white in either \u00b7 xor: white in exactly one \u00b7 a without "
                       "b: white in A but not B \u00b7 not a: swaps black and white (B not needed) \u00b7 keep a where "
                       "b: A's picture where B is white, black elsewhere")
                 .hot())
      .param(ParamSpec::integer("level", "White above", 127, 0, 254)
                 .help("Mask pixels brighter than this count as white")
                 .hot())
      .param(pairing_param());
}

NodeKind transform_combine_kind() {
  return NodeKind::make(transform_combine_spec(), [](runtime::BuildContext& b) {
    return std::make_unique<CombineNode>(latest_pairing(b));
  });
}

NodeKind transform_mask_logic_kind() {
  return NodeKind::make(transform_mask_logic_spec(), [](runtime::BuildContext& b) {
    return std::make_unique<MaskLogicNode>(latest_pairing(b));
  });
}

}  // namespace zorq::nodes
