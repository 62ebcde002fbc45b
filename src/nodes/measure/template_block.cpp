/*
 * Searches each picture for a template picture that is loaded once, when the node is built.
 * build_template checks the path, converts the picture to grey and derives a default label from
 * its file name; TemplateNode then matches that grey copy against the luma of each frame. Matches
 * leave as detections, followed by the frame itself.
 */
#include "nodes/measure/template_block.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "imaging/template_match.h"
#include "media/pictures.h"
#include "nodes/logic/logic.h"
#include "nodes/measure/finders.h"
#include "nodes/transform/transform.h"
#include "runtime/build_context.h"
#include "runtime/node.h"
#include "runtime/params.h"
#include "runtime/stoppable.h"

namespace zorq::nodes {

using runtime::NodeContext;

namespace {

// Owns the grey template and its fallback label for the whole run; the score, match count and
// label settings are read anew for each frame.
class TemplateNode final : public runtime::Node {
 public:
  TemplateNode(imaging::Gray templ, std::string name) : templ_(std::move(templ)), name_(std::move(name)) {}

  void run(NodeContext& ctx) override {
    for_each_frame(ctx, "frames", [&](const Frame& frame) { step(ctx, frame); });
  }

 private:
  void step(NodeContext& ctx, const Frame& frame) {
    const imaging::Gray gray = imaging::luma(frame);
    const double min_score = ctx.number("min_score");
    const int64_t max_matches = ctx.integer("max_matches");
    // A large template takes seconds: at a stop the frame is let go unsearched.
    const auto found = runtime::stoppable(ctx, [&](const StopCheck& stop) {
      // The count is a signed 64-bit setting while the matcher takes size_t, so the conversion
      // saturates instead of wrapping around.
      return imaging::match_template(gray, templ_, static_cast<float>(min_score), saturating_cast<size_t>(max_matches),
                                     stop);
    });
    // No result means the search was stopped, which differs from an empty list: the frame is then
    // neither reported nor sent on.
    if (!found) return;
    const std::vector<imaging::TemplateMatch>& matches = *found;
    const std::string typed = ctx.text("label");
    // A label of blanks counts as empty and gives way to the file name; any other text is used as
    // typed, with its outer spaces kept.
    const std::string& label = trim_unicode(typed).empty() ? name_ : typed;

    // This block reports before it sends.
    if (!matches.empty())
      ctx.status_line(fmt::format("{} found \u00b7 best match {:.2f}", matches.size(), matches.front().score));
    else if (gray.width < templ_.width || gray.height < templ_.height)
      ctx.status_line("The template is larger than the picture");
    else
      ctx.status_line("Not found");

    // Also runs with no matches. The template's own width and height go along, since a match is
    // searched at the template's scale.
    ctx.send_detections(frame,
                        template_detections(matches, label, double(templ_.width), double(templ_.height)));
    ctx.send("frames", Packet(frame));
  }

  imaging::Gray templ_;
  std::string name_;
};

// Blank text is refused before the path is resolved, so the user is told to choose a picture
// instead of getting a file error.
std::unique_ptr<runtime::Node> build_template(runtime::BuildContext& b) {
  if (trim_unicode(b.view().text("template")).empty())
    throw Error("choose a template picture (a crop of what to find)");
  const std::filesystem::path path = b.path_param("template");
  imaging::Gray gray = template_gray(media::read_picture(path));
  b.log(runtime::LogLevel::Info, fmt::format("Template {}\u00d7{} px", gray.width, gray.height));
  return std::make_unique<TemplateNode>(std::move(gray), template_name(path));
}

}  // namespace

imaging::Gray template_gray(const media::Picture8& picture) { return picture_gray(picture); }

// Yields the file name without its last extension: "crops/bolt.v2.png" gives "bolt.v2". A path
// ending in a slash has no file name and gives "template".
std::string template_name(const std::filesystem::path& path) {
  const std::filesystem::path file = path.filename();
  if (file.empty() || file == "." || file == "..") return "template";
  // stem() keeps a name whose only dot leads it (".mark") whole.
  return lossy_utf8(file.stem().string());
}

// The template path is the one parameter not marked hot, as only build_template reads it; a new
// picture takes effect with a newly built node.
NodeSpec measure_template_spec() {
  return NodeSpec::make("measure.template", NodeCategory::Measure, "Find Template",
                        "Find a reference pattern (a part, a mark, a label) in each picture")
      .input(PortSpec::required("frames", PortKind::Frame))
      .output(PortSpec::optional("frames", PortKind::Frame))
      .output(PortSpec::optional("detections", PortKind::Detections))
      .param(ParamSpec::path("template", "Template picture", "", false)
                 .extensions({"jpg", "jpeg", "png", "bmp", "tif", "tiff"})
                 .help("A crop of what to look for, at the same scale as the pictures"))
      .param(ParamSpec::number("min_score", "Minimum match", 0.8, 0, 1, 0.01)
                 .help("1 = identical pattern (brightness and contrast don't matter)")
                 .hot())
      .param(ParamSpec::integer("max_matches", "At most", 1, 1, 200).help("How many places to report, best first").hot())
      .param(ParamSpec::text("label", "Label", "")
                 .help("The class name of the detections; empty = the template's file name")
                 .hot());
}

runtime::NodeKind measure_template_kind() { return runtime::NodeKind::make(measure_template_spec(), &build_template); }

}  // namespace zorq::nodes
