/*
 * Holds the table that describes the block kinds and turns its rows into a runtime library.
 * build_node_library() hands the table to register_kinds(), which calls a row's factory, checks
 * that the descriptor it returns agrees with the row, adds the row's keywords, 16-bit input and
 * hooks, and moves the result into the library. node_library() does the same with a fresh library,
 * while kind_table() gives out the bare rows without calling a factory. Rows are handled in table
 * order, and a disagreement stops the work with a Bug. The descriptor of the Classify block is
 * built here as well.
 */
#include "core/error.h"
#include "nodes/ai/anomaly.h"
#include "nodes/ai/classify.h"
#include "nodes/ai/cluster_colours.h"
#include "nodes/ai/detect.h"
#include "nodes/ai/pixel_classifier.h"
#include "nodes/ai/segment.h"
#include "nodes/library.h"
#include "nodes/logic/condition.h"
#include "nodes/logic/counter.h"
#include "nodes/logic/evaluate_detections.h"
#include "nodes/logic/evaluate_results.h"
#include "nodes/logic/evaluate_segmentation.h"
#include "nodes/logic/filter_zone.h"
#include "nodes/logic/line_crossing.h"
#include "nodes/logic/logic.h"
#include "nodes/logic/merge.h"
#include "nodes/logic/tracker.h"
#include "nodes/measure/caliper.h"
#include "nodes/measure/cells.h"
#include "nodes/measure/classic.h"
#include "nodes/measure/code.h"
#include "nodes/measure/contours.h"
#include "nodes/measure/finders.h"
#include "nodes/measure/profile.h"
#include "nodes/measure/regions.h"
#include "nodes/measure/statistics.h"
#include "nodes/measure/template_block.h"
#include "nodes/output/collect_dataset.h"
#include "nodes/output/contact_sheet.h"
#include "nodes/output/inspection_log.h"
#include "nodes/output/mqtt.h"
#include "nodes/output/output.h"
#include "nodes/output/plc.h"
#include "nodes/output/record_video.h"
#include "nodes/output/snapshots.h"
#include "nodes/output/webhook.h"
#include "nodes/source/dataset_folder.h"
#include "nodes/source/folder.h"
#include "nodes/source/many_cameras.h"
#include "nodes/source/part_trigger.h"
#include "nodes/source/source.h"
#include "nodes/transform/align.h"
#include "nodes/transform/area_mask.h"
#include "nodes/transform/background.h"
#include "nodes/transform/calibrate.h"
#include "nodes/transform/combine.h"
#include "nodes/transform/enhance.h"
#include "nodes/transform/filters.h"
#include "nodes/transform/frequency.h"
#include "nodes/transform/geometry_blocks.h"
#include "nodes/transform/grabcut_block.h"
#include "nodes/transform/levels.h"
#include "nodes/transform/motion.h"
#include "nodes/transform/transform.h"
#include "nodes/transform/value_window.h"
#include <array>
#include <fmt/format.h>

namespace zorq::nodes {

namespace {

// Fields: id, category, title, keywords, 16-bit input, kind, is_live, preflight.
constexpr std::array<KindRow, 78> kKinds{{
    {"source.media", NodeCategory::Source, "Video / Camera",
     "camera, rtsp, webcam, ip camera, stream, mp4, video file, input",
     {}, &source_media_kind, &media_live_hook, &media_decode_hook},
    {"source.cameras", NodeCategory::Source, "Many Cameras",
     "cameras, many cameras, multi camera, camera list, rtsp, inventory, csv, site, fleet",
     {}, &source_cameras_kind, &cameras_live_probe, &cameras_decode_hook},
    {"source.folder", NodeCategory::Source, "Image Folder",
     "images, dataset, files, jpg, png, input, watch, hot folder",
     {}, &source_folder_kind, nullptr, nullptr},
    {"source.kaggle", NodeCategory::Source, "Kaggle Dataset",
     "kaggle, dataset, download, public data, images, benchmark, internet",
     {}, nullptr, nullptr, nullptr},
    {"source.dataset", NodeCategory::Source, "Dataset Folder",
     "dataset, labelled, labeled, visa, mvtec, benchmark, good, bad, truth, test split, products",
     {}, &source_dataset_kind, nullptr, nullptr},
    {"source.plc", NodeCategory::Source, "PLC Input (Modbus TCP)",
     "modbus, plc, trigger, sensor, part present, coil, register, handshake, serial",
     {}, &source_plc_kind, nullptr, nullptr},
    {"transform.resize", NodeCategory::Transform, "Resize",
     "scale, size, downscale",
     {}, &transform_resize_kind, nullptr, nullptr},
    {"transform.crop", NodeCategory::Transform, "Crop / ROI",
     "roi, region, cut",
     "frames", &transform_crop_kind, nullptr, nullptr},
    {"transform.area_mask", NodeCategory::Transform, "Area Mask",
     "mask, polygon, region, ignore area, exclude, blank out, privacy, keep area, roi mask",
     {}, &transform_area_mask_kind, nullptr, nullptr},
    {"transform.calibrate", NodeCategory::Transform, "Calibrate Camera",
     "calibration, checkerboard, chessboard, lens distortion, undistort, fisheye, barrel, mm, millimetres, scale, top view, bird's eye, perspective, homography, intrinsics",
     {}, &transform_calibrate_kind, nullptr, nullptr},
    {"transform.rotate", NodeCategory::Transform, "Rotate / Flip",
     "flip, mirror, orientation",
     {}, &transform_rotate_kind, nullptr, nullptr},
    {"transform.color", NodeCategory::Transform, "Colour Adjust",
     "grayscale, gray, brightness, contrast",
     {}, &transform_color_kind, nullptr, nullptr},
    {"transform.blur", NodeCategory::Transform, "Blur",
     "smooth, gaussian, denoise",
     {}, &transform_blur_kind, nullptr, nullptr},
    {"transform.equalize", NodeCategory::Transform, "Equalize Contrast",
     "clahe, histogram equalization, contrast, adaptive, local contrast, enhance, microscopy, detail",
     {}, &transform_equalize_kind, nullptr, nullptr},
    {"transform.flatten", NodeCategory::Transform, "Even Lighting",
     "background, flat field, vignetting, uneven lighting, illumination, shading, rolling ball, background subtraction, correction",
     {}, &transform_flatten_kind, nullptr, nullptr},
    {"transform.denoise", NodeCategory::Transform, "Denoise",
     "noise, median, bilateral, salt and pepper, specks, grain, smooth, edge preserving, filter",
     {}, &transform_denoise_kind, nullptr, nullptr},
    {"transform.frequency", NodeCategory::Transform, "Frequency Filter",
     "fft, fourier, frequency, spectrum, low pass, high pass, band pass, periodic, repeating pattern, texture, fabric, mesh, moire, notch",
     {}, &transform_frequency_kind, nullptr, nullptr},
    {"transform.sharpen", NodeCategory::Transform, "Sharpen",
     "unsharp mask, sharpen, crisp, edges, detail, enhance",
     {}, &transform_sharpen_kind, nullptr, nullptr},
    {"transform.levels", NodeCategory::Transform, "Levels",
     "levels, gamma, normalize, stretch, black point, white point, invert, negative, contrast, auto",
     {}, &transform_levels_kind, nullptr, nullptr},
    {"transform.value_window", NodeCategory::Transform, "Value Window",
     "16-bit, 16 bit, 12-bit, bit depth, thermal, temperature, heat map, false colour, false color, palette, iron, depth map, range, window, level, radiometric",
     "frames", &transform_value_window_kind, nullptr, nullptr},
    {"transform.channel", NodeCategory::Transform, "Colour Channel",
     "channel, split, rgb, hsv, hue, saturation, lab, colour space, color space, convert, gray",
     {}, &transform_channel_kind, nullptr, nullptr},
    {"transform.color_range", NodeCategory::Transform, "Colour Range",
     "colour mask, color mask, hsv, in range, hue, chroma key, colour threshold, color, segmentation",
     {}, &transform_color_range_kind, nullptr, nullptr},
    {"transform.combine", NodeCategory::Transform, "Combine Pictures",
     "difference, subtract, add, multiply, blend, compare, golden image, reference, absdiff, arithmetic, two pictures, overlay",
     {}, &transform_combine_kind, nullptr, nullptr},
    {"transform.background_subtract", NodeCategory::Transform, "Background Subtraction",
     "motion, moving, mog2, foreground, background, intrusion, presence, fixed camera, change detection, shadows, safety",
     {}, &transform_background_subtract_kind, nullptr, nullptr},
    {"transform.frame_difference", NodeCategory::Transform, "Frame Difference",
     "motion, moving, change, frame difference, difference, movement, activity",
     {}, &transform_frame_difference_kind, nullptr, nullptr},
    {"transform.temporal", NodeCategory::Transform, "Temporal Filter",
     "average, median, stack, denoise, time, frames, long exposure, remove people, empty scene, light trails, temporal",
     {}, &transform_temporal_kind, nullptr, nullptr},
    {"transform.align", NodeCategory::Transform, "Align to Reference",
     "alignment, registration, homography, orb, keypoints, features, fixture, golden image, reference, position, rotation, warp",
     {}, &transform_align_kind, nullptr, nullptr},
    {"transform.mask_logic", NodeCategory::Transform, "Mask Logic",
     "and, or, xor, not, invert, mask, boolean, apply mask, bitwise, combine masks, intersection, union",
     {}, &transform_mask_logic_kind, nullptr, nullptr},
    {"transform.threshold", NodeCategory::Transform, "Threshold",
     "binary, binarize, mask, black and white, otsu, adaptive, automatic, hysteresis, uneven lighting",
     "frames", &transform_threshold_kind, nullptr, nullptr},
    {"transform.edges", NodeCategory::Transform, "Edge Detection",
     "canny, sobel, edges, outline, contour, gradient, border",
     {}, &transform_edges_kind, nullptr, nullptr},
    {"transform.watershed", NodeCategory::Transform, "Watershed",
     "split, touching, separate, distance transform, cells, boundaries, segmentation, regions, markers",
     {}, &transform_watershed_kind, nullptr, nullptr},
    {"transform.superpixels", NodeCategory::Transform, "Superpixels",
     "slic, regions, segmentation, over-segmentation, clusters, colour",
     {}, &transform_superpixels_kind, nullptr, nullptr},
    {"transform.grabcut", NodeCategory::Transform, "GrabCut",
     "cut out, foreground, background removal, segmentation, graph cut, object, mask",
     {}, &transform_grabcut_kind, nullptr, nullptr},
    {"transform.active_contour", NodeCategory::Transform, "Active Contour",
     "snake, contour, outline, segmentation, shrink wrap, boundary, tracking",
     {}, &transform_active_contour_kind, nullptr, nullptr},
    {"transform.morphology", NodeCategory::Transform, "Morphology",
     "erode, dilate, opening, closing, morphological, gradient, top hat, black hat, skeleton, thin, mask, clean, fill gaps, structuring element",
     {}, &transform_morphology_kind, nullptr, nullptr},
    {"transform.clean_mask", NodeCategory::Transform, "Clean Mask",
     "specks, noise, small objects, fill holes, spurs, prune, skeleton, connected components, area, blobs, remove small",
     {}, &transform_clean_mask_kind, nullptr, nullptr},
    {"ai.detect", NodeCategory::Ai, "Detect",
     "object detection, yolo, rf-detr, model, onnx, person, neural",
     {}, &ai_detect_kind, nullptr, nullptr},
    {"ai.anomaly", NodeCategory::Ai, "Anomaly Detection",
     "defect, inspection, patchcore, quality, scratch, heatmap, anomalib, unsupervised",
     {}, &ai_anomaly_kind, nullptr, nullptr},
    {"ai.classify", NodeCategory::Ai, "Classify",
     "classification, classifier, class, category, sort, grade, cnn, image classification, label, knn",
     {}, &ai_classify_kind, nullptr, nullptr},  // descriptor: ai_classify_spec() below; factory from the AI blocks
    {"ai.segment", NodeCategory::Ai, "Segment",
     "segmentation, mask, boundary, edges, u-net, unet, pixel, cells, medical, onnx",
     {}, &ai_segment_kind, nullptr, nullptr},
    {"ai.pixel_classify", NodeCategory::Ai, "Pixel Classifier",
     "random forest, classical ml, machine learning, classifier, ilastik, pixel, segmentation, mask, boundary, features, decision trees",
     {}, &ai_pixel_classify_kind, nullptr, nullptr},
    {"ai.kmeans", NodeCategory::Ai, "Cluster Colours",
     "k-means, kmeans, clustering, unsupervised, colour, color, segmentation, classical ml, machine learning, background",
     {}, &ai_kmeans_kind, nullptr, nullptr},
    {"ai.train", NodeCategory::Ai, "Train Model",
     "training, train, fine-tune, learn, recipe, pytorch, self-supervised, ssl, fit, model, random forest",
     {}, nullptr, nullptr, nullptr},
    {"measure.blobs", NodeCategory::Measure, "Blob Analysis",
     "connected components, blob, objects, count, measure, area, size, defect, particles, regionprops, shape, circularity",
     {}, &measure_blobs_kind, nullptr, nullptr},
    {"measure.contours", NodeCategory::Measure, "Contours",
     "contours, outline, shape, polygon, corners, triangle, square, rectangle, circle, holes, washer, min area rect, approx, convex hull",
     {}, &measure_contours_kind, nullptr, nullptr},
    {"measure.roi_stats", NodeCategory::Measure, "ROI Statistics",
     "roi, region, mean, average, brightness, std, uniformity, evenness, colour check, color check, too dark, histogram, statistics, presence, coverage",
     "frames", &measure_roi_stats_kind, nullptr, nullptr},
    {"measure.read_code", NodeCategory::Measure, "Read Code",
     "barcode, qr, qr code, datamatrix, data matrix, dpm, ean, upc, code 128, code 39, pdf417, aztec, serial number, lot, traceability, label, scan, ocr",
     {}, &measure_read_code_kind, nullptr, nullptr},
    {"measure.profile", NodeCategory::Measure, "Intensity Profile",
     "profile, line profile, intensity, brightness along a line, graph, plot, edges, stripes, scan line",
     "frames", &measure_profile_kind, nullptr, nullptr},
    {"measure.template", NodeCategory::Measure, "Find Template",
     "template matching, pattern, find, locate, alignment, presence, fiducial, correlation, ncc",
     {}, &measure_template_kind, nullptr, nullptr},
    {"measure.circles", NodeCategory::Measure, "Find Circles",
     "hough, circles, holes, round, diameter, measure, gauge",
     {}, &measure_circles_kind, nullptr, nullptr},
    {"measure.lines", NodeCategory::Measure, "Find Lines",
     "hough, lines, straight, edges, angle, length, measure, alignment",
     {}, &measure_lines_kind, nullptr, nullptr},
    {"measure.motion_flow", NodeCategory::Measure, "Motion Flow",
     "optical flow, motion, direction, speed, velocity, conveyor, belt, traffic, wrong way, lucas kanade, movement",
     {}, &measure_motion_flow_kind, nullptr, nullptr},
    {"measure.caliper", NodeCategory::Measure, "Caliper",
     "caliper, gauge, gauging, width, gap, distance, edge to edge, measure, tolerance, sub-pixel, dimension, pins, count edges, profile",
     {}, &measure_caliper_kind, nullptr, nullptr},
    {"logic.filter", NodeCategory::Logic, "Filter",
     "class, confidence, score, size",
     {}, &logic_filter_kind, nullptr, nullptr},
    {"logic.zone", NodeCategory::Logic, "Zone",
     "polygon, area, region, geofence, roi, restricted",
     {}, &logic_zone_kind, nullptr, nullptr},
    {"logic.tracker", NodeCategory::Logic, "Tracker",
     "tracking, track id, identity, bytetrack",
     {}, &logic_tracker_kind, nullptr, nullptr},
    {"logic.line", NodeCategory::Logic, "Line Crossing",
     "tripwire, counting, in out, entrance",
     {}, &logic_line_kind, nullptr, nullptr},
    {"logic.counter", NodeCategory::Logic, "Counter",
     "count, occupancy, people counting",
     {}, &logic_counter_kind, nullptr, nullptr},
    {"logic.throttle", NodeCategory::Logic, "Rate Limit",
     "skip, every nth, fps, sample, throttle",
     {}, &logic_throttle_kind, nullptr, nullptr},
    {"logic.condition", NodeCategory::Logic, "Condition",
     "alert, rule, if, trigger, alarm",
     {}, &logic_condition_kind, nullptr, nullptr},
    {"logic.pass_fail", NodeCategory::Logic, "Pass / Fail",
     "inspection, verdict, ok, ng, reject, yield, quality, defect",
     {}, &logic_pass_fail_kind, nullptr, nullptr},
    {"logic.cell_morphometry", NodeCategory::Measure, "Cell Morphometry",
     "cells, cell density, ecd, endothelium, cornea, polymegathism, pleomorphism, hexagonality, cv, hex, count, measure, medical",
     {}, &logic_cell_morphometry_kind, nullptr, nullptr},
    {"measure.fourier_density", NodeCategory::Measure, "Fourier Cell Density",
     "cell density, ecd, endothelium, cornea, fourier, fft, spectrum, count, cells per mm2, medical, mosaic",
     {}, &measure_fourier_density_kind, nullptr, nullptr},
    {"logic.merge", NodeCategory::Logic, "Merge",
     "combine, join, mix, two sources, union, funnel",
     {}, &logic_merge_kind, nullptr, nullptr},
    {"logic.evaluate_segmentation", NodeCategory::Logic, "Evaluate Segmentation",
     "evaluation, metrics, f1, precision, recall, ground truth, accuracy, score, compare, validation, segmentation",
     {}, &logic_evaluate_segmentation_kind, nullptr, nullptr},
    {"logic.evaluate_detections", NodeCategory::Logic, "Evaluate Detections",
     "map, mean average precision, precision recall, pr curve, detection metrics, yolo labels, coco, ground truth, evaluation, iou",
     {}, &logic_evaluate_detections_kind, nullptr, nullptr},
    {"logic.evaluate", NodeCategory::Logic, "Evaluate Results",
     "evaluation, evaluate, accuracy, ground truth, truth, confusion matrix, precision, recall, false reject, escape, missed, threshold, roc, auroc, compare models, a/b, validation, test set, results table",
     {}, &logic_evaluate_kind, nullptr, nullptr},
    {"logic.trigger", NodeCategory::Logic, "Part Trigger",
     "trigger, part, plc, sensor, http, serial, inspection, capture, one per part",
     {}, &logic_trigger_kind, nullptr, nullptr},
    {"out.preview", NodeCategory::Output, "Preview",
     "view, display, monitor, show",
     "frames", &out_preview_kind, nullptr, nullptr},
    {"out.snapshot", NodeCategory::Output, "Save Snapshots",
     "save image, jpeg, photo, screenshot, evidence",
     {}, &out_snapshot_kind, nullptr, nullptr},
    {"out.record", NodeCategory::Output, "Record Video",
     "mp4, save video, nvenc, h264, clip, cut, excerpt, trim",
     {}, &out_record_kind, nullptr, nullptr},
    {"out.contact_sheet", NodeCategory::Output, "Contact Sheet",
     "contact sheet, thumbnails, storyboard, overview, grid, summary, frames, timeline, png, skim",
     {}, &out_contact_sheet_kind, nullptr, nullptr},
    {"out.webhook", NodeCategory::Output, "Webhook",
     "http, api, notify, post, integration",
     {}, &out_webhook_kind, nullptr, nullptr},
    {"out.mqtt", NodeCategory::Output, "MQTT",
     "iot, publish, broker, plc, scada",
     {}, &out_mqtt_kind, nullptr, nullptr},
    {"out.plc", NodeCategory::Output, "PLC (Modbus TCP)",
     "modbus, plc, reject, pass fail, siemens, coil, register, industrial, automation, scada",
     {}, &out_plc_kind, nullptr, nullptr},
    {"out.csv", NodeCategory::Output, "CSV Log",
     "log, excel, spreadsheet, export",
     {}, &out_csv_kind, nullptr, nullptr},
    {"out.inspection", NodeCategory::Output, "Inspection Log",
     "inspection, yield, reject, quality, report, traceability, serial, excel, statistics",
     {}, &out_inspection_kind, nullptr, nullptr},
    {"out.dataset", NodeCategory::Output, "Collect Dataset",
     "dataset, collect, training data, label, capture, active learning, images",
     {}, &out_dataset_kind, nullptr, nullptr},
}};

// Cuts a row's keyword text at each comma followed by a space and keeps the pieces in order. In
// "roi, region, cut" the separators are found at 3 and 11, so the words start at 0, 5 and 13. A
// keyword may contain spaces: "ip camera" stays one word. An empty text gives an empty list.
std::vector<std::string> split_keywords(std::string_view text) {
  std::vector<std::string> words;
  size_t start = 0;
  // This test keeps substr() below in range. After the last word, start is two past the end (18
  // for the 16 characters of "roi, region, cut"), and substr() from there would throw. It also
  // means that a text ending in the separator gives no empty word after it.
  while (start < text.size()) {
    // Both characters have to match, so "a,b" without the space would stay one keyword. Two
    // separators in a row give an empty word between them.
    size_t end = text.find(", ", start);
    // The rest of the text is the last word. If end stayed at npos, end + 2 would wrap round to 1
    // and the loop would start over near the beginning of the text.
    if (end == std::string_view::npos) end = text.size();
    // The word is copied, so the list doesn't depend on the text it was cut from. Nothing is
    // trimmed: a second space after a comma in the table would become part of the keyword.
    words.emplace_back(text.substr(start, end - start));
    // The 2 is the length of the separator searched for above; the two must change together.
    start = end + 2;
  }
  return words;
}

}  // namespace

// The span points at the constant table itself, which lives as long as the program, so it may be
// kept without copying. It includes `source.kaggle` and `ai.train`, whose factory is null: test
// row.kind before calling it, as register_kinds() does.
std::span<const KindRow> kind_table() { return kKinds; }

// Adds to the library it is given without emptying it first, so a caller can use it on one that
// already holds other kinds. A Bug thrown by the check in register_kinds() passes through to the
// caller.
void build_node_library(runtime::NodeLibrary& library) { register_kinds(kKinds, library); }

// Two descriptions of a block meet here. The factory brings the descriptor with its ports and
// parameters; the row brings the keywords, the 16-bit input and the hooks. Id, category and title
// stand in both and must agree. The rows are inserted one at a time, so after a throw the library
// holds the rows before the failing one and none from it onwards. Any span of rows will do, not
// just kKinds.
void register_kinds(std::span<const KindRow> rows, runtime::NodeLibrary& library) {
  for (const KindRow& row : rows) {
    // A row without a factory is listed in the table but not registered by this loop; in kKinds
    // these are `source.kaggle` and `ai.train`. The test has to come before the call, as a null
    // function pointer can't be called. Such a kind gets into a library when its NodeKind is
    // inserted separately, for instance the one ai_train_kind() returns.
    if (!row.kind) continue;
    // A local object: the changes below are made to it and leave the table row as it is.
    runtime::NodeKind kind = row.kind();
    // Renaming a block or moving it to another category means changing the table and the
    // descriptor together, or registering fails here. The category is compared with the row's own
    // field and not with the first part of the id: `logic.cell_morphometry` is listed under
    // Measure, so its descriptor has to say Measure as well.
    if (kind.spec.kind != row.id || kind.spec.category != row.category || kind.spec.title != row.title) {
      // A mismatch is a mistake in the program and not in a user's graph, so it is a Bug and not
      // an Error. The message gives the row's id but not which of the three fields differs, so
      // compare all three.
      throw Bug(fmt::format("the descriptor of `{}` disagrees with the kind table", row.id));
    }
    // The descriptor gets the row's keywords at this point, so one taken straight from its own
    // function, such as ai_classify_spec(), doesn't carry them yet. For `transform.resize` the
    // words are "scale", "size" and "downscale".
    kind.spec.keywords(split_keywords(row.keywords));
    // The table decides this list alone. Whatever the factory put in is dropped, so a kind whose
    // row leaves the field blank ends with an empty list. A block that gains a 16-bit input must
    // say so in its row; saying it in the factory has no effect for kinds registered here.
    kind.raw16_inputs.clear();
    // A row can name one input, so the list ends with one entry or none. Crop / ROI, Value Window,
    // Threshold, ROI Statistics, Intensity Profile and Preview name `frames`. The name is copied
    // as written and has to be spelled like the port in the descriptor.
    if (!row.raw16.empty()) kind.raw16_inputs.emplace_back(row.raw16);
    // Unlike the list above, a hook is replaced only when the row has one. A null leaves in place
    // what the factory set, so it means "nothing stated here" and not "no hook". In kKinds,
    // `source.media` and `source.cameras` carry both hooks and the other rows carry neither.
    if (row.is_live) kind.is_live = row.is_live;
    // Tested apart from is_live, so a row may give one hook without the other.
    if (row.preflight) kind.preflight = row.preflight;
    // The kind is moved away here, so each change to it has to come before this line. As the last
    // step it also keeps a kind that failed the check out of the library.
    library.insert(std::move(kind));
  }
}

// Nothing is cached: each call starts from an empty library and runs the factories of the table
// again. The caller owns the result and may add kinds that have no factory in the table. To fill a
// library that already exists, use build_node_library().
runtime::NodeLibrary node_library() {
  runtime::NodeLibrary library;
  build_node_library(library);
  return library;
}

// The id, category and title must equal those in the `ai.classify` row, because register_kinds()
// compares them. Keywords are left out here since that function takes them from the row. The name
// `frames` is used for the input and for an output, so a change to one doesn't rename the other.
NodeSpec ai_classify_spec() {
  // model_param() at the end refers by name to the "model" path declared further up, so the two
  // strings change together. "min_confidence" starts at 0.0, where the best class is taken
  // whatever its score. Set to 0.6, a picture whose best class scores 0.55 is reported as
  // `unsure`, while one that scores 0.7 keeps its class. The default "auto" has to stay among the
  // choices listed for "device".
  return NodeSpec::make("ai.classify", NodeCategory::Ai, "Classify",
                        "One class per picture (product, defect type, grade) with its confidence; trained from a "
                        "folder per class")
      .input(PortSpec::required("frames", PortKind::Frame))
      .output(PortSpec::optional("frames", PortKind::Frame))
      .output(PortSpec::optional("detections", PortKind::Detections))
      .output(PortSpec::optional("events", PortKind::Event))
      .param(ParamSpec::path("model", "Model", "models/my-classifier", true)
                 .help("Train one with \u2699 Train a classifier\u2026 below (a folder with a subfolder of pictures "
                       "per class: quick, or a fine-tuned CNN), or import one in \u2b07 Models (an ONNX file, "
                       "Hugging Face)"))
      .param(ParamSpec::number("min_confidence", "Unsure below", 0.0, 0.0, 1.0, 0.05)
                 .hot()
                 .help("Pictures whose best class scores lower are reported as `unsure`, for a person to check; "
                       "0 = always take the best class"))
      .param(ParamSpec::select("device", "Device", "auto", {"auto", "tensorrt", "cuda", "cpu"})
                 .help("auto = TensorRT if available, else CUDA, else CPU"))
      .model_param("model", ModelSource::Dataset);
}

}  // namespace zorq::nodes
