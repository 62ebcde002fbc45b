/*
 * Describes pipeline nodes as plain data: their ports, their parameters with type-specific limits,
 * and the JSON form of it all. Descriptors are built by chained calls on NodeSpec and ParamSpec,
 * and to_json writes a node together with its ports and parameters. Parameters can also be read
 * back: ParamSpec::from_json takes the common fields and hands the remaining members to
 * ParamKind::from_json, which picks the type and reads its settings. ParamSpec::check then tests a
 * value against those settings. The words written and the words parsed are separate lists here, so
 * they have to be changed together.
 */
#include "core/descriptor.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/overloaded.h"

namespace zorq {

namespace {

// Puts the separator before every item but the first, so {"a", "b"} with ", " gives "a, b" and an
// empty list gives an empty string. ParamSpec::check uses it to list the choices in its message.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string_view category_word(NodeCategory category) noexcept {
  switch (category) {
    case NodeCategory::Source: return "source";
    case NodeCategory::Transform: return "transform";
    case NodeCategory::Ai: return "ai";
    case NodeCategory::Measure: return "measure";
    case NodeCategory::Logic: return "logic";
    case NodeCategory::Output: return "output";
  }
  // Reached only by a value outside the enumerators above. The switch has no default label, which
  // lets a compiler warn when a new category has no word.
  return "source";
}

// The lower-case words are the ones PortSpec::to_json writes as "type"; port_kind_name gives the
// capitalised form of the same kinds.
std::string_view port_kind_word(PortKind kind) noexcept {
  switch (kind) {
    case PortKind::Frame: return "frame";
    case PortKind::Detections: return "detections";
    case PortKind::Tensor: return "tensor";
    case PortKind::Event: return "event";
    case PortKind::Model: return "model";
    case PortKind::Any: return "any";
  }
  return "any";
}

std::string_view port_kind_name(PortKind kind) noexcept {
  switch (kind) {
    case PortKind::Frame: return "Frame";
    case PortKind::Detections: return "Detections";
    case PortKind::Tensor: return "Tensor";
    case PortKind::Event: return "Event";
    case PortKind::Model: return "Model";
    case PortKind::Any: return "Any";
  }
  return "Any";
}

std::string_view shape_kind_word(ShapeKind shape) noexcept {
  // Every value other than Line comes out as "polygon", so a third shape would need its own case
  // here and in ParamKind::from_json.
  return shape == ShapeKind::Line ? "line" : "polygon";
}

std::string_view model_source_word(ModelSource source) noexcept {
  switch (source) {
    case ModelSource::Shipped: return "shipped";
    case ModelSource::Recipe: return "recipe";
    case ModelSource::Dataset: return "dataset";
  }
  return "shipped";
}

// ---------------------------------------------------------------------------------------------
// PortSpec

PortSpec PortSpec::required(std::string name, PortKind kind) { return PortSpec{std::move(name), true, kind}; }
// Differs from required() only in the flag, which to_json writes as "required": false.
PortSpec PortSpec::optional(std::string name, PortKind kind) { return PortSpec{std::move(name), false, kind}; }

Json PortSpec::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["type"] = port_kind_word(kind);
  j["required"] = is_required;
  return j;
}

// ---------------------------------------------------------------------------------------------
// ParamKind

std::string_view ParamKind::tag() const noexcept {
  // Indexed by the position of the held alternative, so this order must follow the order of the
  // types in the variant. Index 3, for instance, gives "number"; inserting a type in the middle of
  // the variant without a word here would shift all later tags.
  static constexpr std::string_view tags[] = {"text",    "path",   "files", "number", "integer",
                                              "bool",    "select", "shape", "augment"};
  return tags[value.index()];
}

namespace {

// The members of one kind met so far, to refuse a repeated one.
class KindMembers {
 public:
  // Keeps a reference to the document, which must outlive this object. The position is only passed
  // on when a repeated member is reported.
  KindMembers(const JsonText& doc, size_t at) : doc_(doc), at_(at) {}

  // Tells whether the member has this name and, if so, records it. Callers chain the calls with
  // else-if, so a member that matches none of the names falls through and is ignored.
  bool take(const JsonMember& m, std::string_view name) {
    if (m.key != name) return false;
    if (std::find(seen_.begin(), seen_.end(), name) != seen_.end()) doc_.duplicate_field(m, at_);
    // Stores the view passed by the caller, not the member's own key. The callers pass string
    // literals, so the stored views stay valid.
    seen_.push_back(name);
    return true;
  }
  // Call it after the loop over the members, once take() has seen them all. The names are checked
  // in the order given.
  void require(const JsonNode& record, std::initializer_list<std::string_view> names) const {
    for (std::string_view name : names)
      if (std::find(seen_.begin(), seen_.end(), name) == seen_.end()) doc_.missing_field(record, name);
  }

 private:
  const JsonText& doc_;
  size_t at_;
  std::vector<std::string_view> seen_;
};

}  // namespace

// Works in two passes, because "type" may stand anywhere among the members: the first finds the
// tag, the second reads the settings that belong to it. The members are those ParamSpec::from_json
// did not recognise, and the record is needed to report what is absent.
ParamKind ParamKind::from_json(const JsonText& doc, const std::vector<const JsonMember*>& members,
                               const JsonNode& record) {
  const size_t at = record.end;
  std::optional<std::string> tag;
  // Scans the whole list instead of stopping at the first hit, so that a second "type" is noticed.
  for (const JsonMember* m : members) {
    if (m->key != "type") continue;
    if (tag) doc.duplicate_field(*m, at);
    tag = doc.string(m->value, at);
    // A new kind needs its word here, in the list given to unknown_variant and in tag(), plus a
    // branch below. Without the branch it would be read as an augment.
    static const std::vector<std::string_view> tags = {"text", "path",   "files", "number", "integer",
                                                       "bool", "select", "shape", "augment"};
    if (std::find(tags.begin(), tags.end(), *tag) == tags.end())
      doc.unknown_variant(m->value, {"text", "path", "files", "number", "integer", "bool", "select", "shape", "augment"},
                          at);
  }
  // The code below dereferences the tag, so it relies on missing_field not returning.
  if (!tag) doc.missing_field(record, "type");

  // The tracker starts empty; "type" is not among its names because the first pass has already
  // checked it for repeats.
  KindMembers f(doc, at);
  if (*tag == "text") {
    Text t;
    for (const JsonMember* m : members) {
      if (f.take(*m, "placeholder")) {
        // A null placeholder counts as seen but leaves the field unset, the same result as leaving
        // the member out.
        if (m->value.type != JsonNode::Type::Null) t.placeholder = doc.string(m->value, at);
      } else if (f.take(*m, "files")) {
        t.files = doc.strings(m->value, at);
      }
    }
    return t;
  }
  if (*tag == "path") {
    // All three settings may be absent; the struct's own defaults then stay. That is why there is
    // no require() here, unlike for numbers and selects.
    Path p;
    for (const JsonMember* m : members) {
      if (f.take(*m, "directory"))
        p.directory = doc.boolean(m->value, at);
      else if (f.take(*m, "save"))
        p.save = doc.boolean(m->value, at);
      else if (f.take(*m, "extensions"))
        p.extensions = doc.strings(m->value, at);
    }
    return p;
  }
  if (*tag == "files") {
    Files p;
    for (const JsonMember* m : members)
      if (f.take(*m, "extensions")) p.extensions = doc.strings(m->value, at);
    return p;
  }
  if (*tag == "number") {
    Number n;
    for (const JsonMember* m : members) {
      if (f.take(*m, "min"))
        n.min = doc.f64(m->value, at);
      else if (f.take(*m, "max"))
        n.max = doc.f64(m->value, at);
      else if (f.take(*m, "step"))
        n.step = doc.f64(m->value, at);
    }
    // All three are mandatory: {"type": "number", "min": 0, "max": 1} is reported for its missing
    // "step".
    f.require(record, {"min", "max", "step"});
    return n;
  }
  if (*tag == "integer") {
    Integer n;
    for (const JsonMember* m : members) {
      if (f.take(*m, "min"))
        n.min = doc.i64(m->value, at);
      else if (f.take(*m, "max"))
        n.max = doc.i64(m->value, at);
    }
    f.require(record, {"min", "max"});
    return n;
  }
  // Has no settings of its own, so the other members are ignored.
  if (*tag == "bool") return Bool{};
  if (*tag == "select") {
    Select s;
    for (const JsonMember* m : members)
      if (f.take(*m, "options")) s.options = doc.strings(m->value, at);
    // Only the presence of "options" is checked; an empty list is accepted, and check() would then
    // refuse every text.
    f.require(record, {"options"});
    return s;
  }
  if (*tag == "shape") {
    Shape s;
    for (const JsonMember* m : members) {
      if (!f.take(*m, "shape")) continue;
      const std::string word = doc.string(m->value, at);
      if (word == "polygon")
        s.shape = ShapeKind::Polygon;
      else if (word == "line")
        s.shape = ShapeKind::Line;
      else
        doc.unknown_variant(m->value, {"polygon", "line"}, at);
    }
    f.require(record, {"shape"});
    return s;
  }
  // No test is needed: the first pass let through only listed tags, and all the others have
  // returned by now.
  Augment a;
  for (const JsonMember* m : members)
    if (f.take(*m, "copies")) a.copies = doc.boolean(m->value, at);
  return a;
}

// ---------------------------------------------------------------------------------------------
// ParamSpec

ParamSpec ParamSpec::make(std::string key, std::string label, ParamKind kind, Json default_value) {
  // Common base of the factories below. It does not compare the default with the kind, so a number
  // outside its own range is stored as given.
  ParamSpec p;
  p.key = std::move(key);
  p.label = std::move(label);
  p.kind = std::move(kind);
  p.default_value = std::move(default_value);
  return p;
}

ParamSpec ParamSpec::text(std::string key, std::string label, std::string default_text) {
  return make(std::move(key), std::move(label), ParamKind::Text{}, Json(std::move(default_text)));
}

ParamSpec ParamSpec::path(std::string key, std::string label, std::string default_path, bool directory) {
  ParamKind::Path kind;
  kind.directory = directory;
  return make(std::move(key), std::move(label), std::move(kind), Json(std::move(default_path)));
}

ParamSpec ParamSpec::files(std::string key, std::string label, std::vector<std::string> extensions) {
  return make(std::move(key), std::move(label), ParamKind::Files{std::move(extensions)}, Json(""));
}

ParamSpec ParamSpec::number(std::string key, std::string label, double default_value, double min, double max,
                            double step) {
  return make(std::move(key), std::move(label), ParamKind::Number{min, max, step}, json_f64(default_value));
}

ParamSpec ParamSpec::integer(std::string key, std::string label, int64_t default_value, int64_t min, int64_t max) {
  return make(std::move(key), std::move(label), ParamKind::Integer{min, max}, Json(default_value));
}

ParamSpec ParamSpec::boolean(std::string key, std::string label, bool default_value) {
  return make(std::move(key), std::move(label), ParamKind::Bool{}, Json(default_value));
}

ParamSpec ParamSpec::select(std::string key, std::string label, std::string default_text,
                            std::vector<std::string> options) {
  // The empty second list is for retired values, which retired() fills in later.
  return make(std::move(key), std::move(label), ParamKind::Select{std::move(options), {}}, Json(std::move(default_text)));
}

ParamSpec ParamSpec::shape(std::string key, std::string label, std::string default_points, ShapeKind shape) {
  return make(std::move(key), std::move(label), ParamKind::Shape{shape}, Json(std::move(default_points)));
}

ParamSpec& ParamSpec::help(std::string text) & {
  help_text = std::move(text);
  return *this;
}
// Inside this overload *this is an lvalue, so the call goes to the & version, and its result is
// moved out. Returning by value means a chain that starts on a temporary never hands back a
// reference to a destroyed object. The other && overloads that forward this way work alike.
ParamSpec ParamSpec::help(std::string text) && { return std::move(help(std::move(text))); }

ParamSpec& ParamSpec::placeholder(std::string text) & {
  // Has no effect on kinds other than Text.
  if (auto* t = kind.as<ParamKind::Text>()) t->placeholder = std::move(text);
  return *this;
}
ParamSpec ParamSpec::placeholder(std::string text) && { return std::move(placeholder(std::move(text))); }

ParamSpec& ParamSpec::extensions(std::vector<std::string> list) & {
  // The list lands in a different field depending on the kind: "extensions" for paths and file
  // lists, "files" for text. For any other kind it is dropped.
  if (auto* p = kind.as<ParamKind::Path>())
    p->extensions = std::move(list);
  else if (auto* f = kind.as<ParamKind::Files>())
    f->extensions = std::move(list);
  else if (auto* t = kind.as<ParamKind::Text>())
    t->files = std::move(list);
  return *this;
}
ParamSpec ParamSpec::extensions(std::vector<std::string> list) && { return std::move(extensions(std::move(list))); }

ParamSpec& ParamSpec::hot() & {
  is_hot = true;
  return *this;
}
ParamSpec ParamSpec::hot() && { return std::move(hot()); }

// Sets choices that check() still accepts though they are no longer offered. Only Select has them,
// and neither to_json nor from_json carries them, so they are lost on a round trip through JSON.
ParamSpec ParamSpec::retired(std::vector<std::string> values) && {
  if (auto* select = std::get_if<ParamKind::Select>(&kind.value)) select->retired = std::move(values);
  return std::move(*this);
}

// Returns nothing when the value is acceptable, otherwise the message to show. The value is not
// changed or clamped.
std::optional<std::string> ParamSpec::check(const Json& value) const {
  // Shared by the kinds without a branch of their own below: text, path, files, shape and augment.
  // Their content is not examined, only that it is a string.
  auto must_be_text = [&]() -> std::optional<std::string> {
    if (value.is_string()) return std::nullopt;
    return "must be text";
  };
  return std::visit(
      Overloaded{
          [&](const ParamKind::Number& n) -> std::optional<std::string> {
            if (!value.is_number()) return "must be a number";
            const double v = value.get<double>();
            // Both bounds are inclusive. Written as a test for being inside, it also refuses NaN,
            // for which both comparisons are false.
            if (n.min <= v && v <= n.max) return std::nullopt;
            return fmt::format("{} is outside {}..{}", format_plain_number(v), format_plain_number(n.min),
                               format_plain_number(n.max));
          },
          [&](const ParamKind::Integer& n) -> std::optional<std::string> {
            // Goes by how the number is stored, not by its value: 3 passes, while 3.0 is held as a
            // floating-point number and is refused.
            if (!value.is_number_integer()) return "must be a whole number";
            // Must come before the conversion to int64_t. 9223372036854775808, one above the
            // largest int64_t, would otherwise turn into a negative number and could pass a range
            // that reaches below zero.
            if (value.is_number_unsigned() &&
                value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
              return "must be a whole number";
            const int64_t v = value.get<int64_t>();
            if (n.min <= v && v <= n.max) return std::nullopt;
            // With limits 0 and 10, the value 12 gives "12 is outside 0..10".
            return fmt::format("{} is outside {}..{}", v, n.min, n.max);
          },
          [&](const ParamKind::Bool&) -> std::optional<std::string> {
            if (value.is_boolean()) return std::nullopt;
            return "must be true or false";
          },
          [&](const ParamKind::Select& s) -> std::optional<std::string> {
            if (!value.is_string()) return "must be text";
            // Binds to the string inside the value without a copy; the is_string test above makes
            // this valid.
            const auto& text = value.get_ref<const std::string&>();
            if (std::find(s.options.begin(), s.options.end(), text) != s.options.end()) return std::nullopt;
            // A retired choice passes silently, but the message below lists only the current
            // options.
            if (std::find(s.retired.begin(), s.retired.end(), text) != s.retired.end()) return std::nullopt;
            return fmt::format("`{}` is not one of {}", text, join(s.options, ", "));
          },
          [&](const auto&) -> std::optional<std::string> { return must_be_text(); },
      },
      kind.value);
}

// Kind settings are written flat beside "key" and "label", not in a nested object, which is why
// from_json has to sort the members out again. Most optional settings are left out when empty or
// false, and reading then keeps the struct's default.
Json ParamSpec::to_json() const {
  Json j = Json::object();
  j["key"] = key;
  j["label"] = label;
  j["type"] = kind.tag();
  std::visit(Overloaded{
                 [&](const ParamKind::Text& t) {
                   if (t.placeholder) j["placeholder"] = *t.placeholder;
                   if (!t.files.empty()) j["files"] = t.files;
                 },
                 [&](const ParamKind::Path& p) {
                   // Written even when false, unlike "save" below.
                   j["directory"] = p.directory;
                   if (p.save) j["save"] = true;
                   if (!p.extensions.empty()) j["extensions"] = p.extensions;
                 },
                 [&](const ParamKind::Files& f) {
                   if (!f.extensions.empty()) j["extensions"] = f.extensions;
                 },
                 [&](const ParamKind::Number& n) {
                   j["min"] = json_f64(n.min);
                   j["max"] = json_f64(n.max);
                   j["step"] = json_f64(n.step);
                 },
                 [&](const ParamKind::Integer& n) {
                   j["min"] = n.min;
                   j["max"] = n.max;
                 },
                 [&](const ParamKind::Bool&) {},
                 [&](const ParamKind::Select& s) { j["options"] = s.options; },
                 [&](const ParamKind::Shape& s) { j["shape"] = shape_kind_word(s.shape); },
                 [&](const ParamKind::Augment& a) {
                   if (a.copies) j["copies"] = true;
                 },
             },
             kind.value);
  j["default"] = default_value;
  if (!help_text.empty()) j["help"] = help_text;
  if (is_hot) j["hot"] = true;
  return j;
}

ParamSpec ParamSpec::from_json(const JsonText& doc, const JsonNode& node) {
  RecordReader record(doc, node, "struct ParamSpec");
  ParamSpec p;
  // Holds pointers to members of the node being read, so the node must stay alive until the kind
  // has been parsed.
  std::vector<const JsonMember*> aside;
  record.read([&](const JsonMember& m) {
    if (m.key == "key") {
      p.key = doc.string(m.value);
    } else if (m.key == "label") {
      p.label = doc.string(m.value);
    } else if (m.key == "default") {
      // Taken as it stands: the kind is not known until the loop is over, so the default is not
      // checked against it here.
      p.default_value = JsonText::to_json(m.value);
    } else if (m.key == "help") {
      p.help_text = doc.string(m.value);
    } else if (m.key == "hot") {
      p.is_hot = doc.boolean(m.value);
    } else {
      // May be a kind setting such as "min" or "options", or "type" itself. It cannot be judged
      // yet, so it is kept for ParamKind::from_json, and false reports it as not one of the common
      // fields.
      aside.push_back(&m);
      return false;
    }
    return true;
  });
  record.require("key");
  record.require("label");
  record.require("default");
  // Runs after the common fields are checked; a missing "type" is reported in there. "help" and
  // "hot" stay optional.
  p.kind = ParamKind::from_json(doc, aside, node);
  return p;
}

// ---------------------------------------------------------------------------------------------
// NodeSpec

NodeSpec NodeSpec::make(std::string kind, NodeCategory category, std::string title, std::string description) {
  NodeSpec s;
  s.kind = std::move(kind);
  s.category = category;
  s.title = std::move(title);
  s.description = std::move(description);
  return s;
}

NodeSpec& NodeSpec::input(PortSpec port) & {
  // Ports keep the order of the calls, and to_json lists them in that order. Names are not checked
  // for duplicates.
  inputs.push_back(std::move(port));
  return *this;
}
NodeSpec NodeSpec::input(PortSpec port) && { return std::move(input(std::move(port))); }

NodeSpec& NodeSpec::output(PortSpec port) & {
  outputs.push_back(std::move(port));
  return *this;
}
NodeSpec NodeSpec::output(PortSpec port) && { return std::move(output(std::move(port))); }

NodeSpec& NodeSpec::param(ParamSpec p) & {
  params.push_back(std::move(p));
  return *this;
}
NodeSpec NodeSpec::param(ParamSpec p) && { return std::move(param(std::move(p))); }

NodeSpec& NodeSpec::keywords(std::vector<std::string> words) & {
  // Appends, so several calls add up instead of replacing the earlier words.
  for (auto& w : words) keyword_list.push_back(std::move(w));
  return *this;
}
NodeSpec NodeSpec::keywords(std::vector<std::string> words) && { return std::move(keywords(std::move(words))); }

NodeSpec& NodeSpec::model_param(std::string param_key, ModelSource source) & {
  // A second call replaces the first link. The key is not looked up among the parameters, so this
  // may be called before the matching param().
  model = ModelParamLink{std::move(param_key), source};
  return *this;
}
NodeSpec NodeSpec::model_param(std::string param_key, ModelSource source) && {
  return std::move(model_param(std::move(param_key), source));
}

// Linear search that returns the first match, or null if there is none, so callers must test the
// result. The pointer refers into the params vector, and a later param() call may reallocate it
// and leave the pointer dangling.
const ParamSpec* NodeSpec::find_param(std::string_view key) const noexcept {
  for (const ParamSpec& p : params)
    if (p.key == key) return &p;
  return nullptr;
}

Json NodeSpec::to_json() const {
  Json j = Json::object();
  j["kind"] = kind;
  j["category"] = category_word(category);
  j["title"] = title;
  j["description"] = description;
  // The three lists are written even when empty, so a node without inputs has "inputs": [].
  // "keywords" and "model" appear only when set.
  Json ins = Json::array();
  for (const PortSpec& p : inputs) ins.push_back(p.to_json());
  j["inputs"] = std::move(ins);
  Json outs = Json::array();
  for (const PortSpec& p : outputs) outs.push_back(p.to_json());
  j["outputs"] = std::move(outs);
  Json ps = Json::array();
  for (const ParamSpec& p : params) ps.push_back(p.to_json());
  j["params"] = std::move(ps);
  if (!keyword_list.empty()) j["keywords"] = keyword_list;
  if (model) {
    Json m = Json::object();
    m["param"] = model->param;
    m["source"] = model_source_word(model->source);
    j["model"] = std::move(m);
  }
  return j;
}

}  // namespace zorq
