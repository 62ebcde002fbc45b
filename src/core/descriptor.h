#pragma once
// Block descriptors: what each block kind declares about itself (ports, parameters, value
// rules). The registry holds one per kind; validation, the runtime and the editor read them.
//
// Builders keep their documented names (`PortSpec::required`, `ParamSpec::help`, `hot`,
// `NodeSpec::keywords`); the fields those names would collide with are `is_required`,
// `help_text`, `is_hot` and `keyword_list`, and the default value is `default_value`.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"

namespace zorq {

enum class NodeCategory : uint8_t { Source, Transform, Ai, Measure, Logic, Output };
// "source", "transform", "ai", "measure", "logic", "output"
std::string_view category_word(NodeCategory category) noexcept;

// `Any` accepts every other kind.
enum class PortKind : uint8_t { Frame, Detections, Tensor, Event, Model, Any };
// JSON form: "frame", "detections", "tensor", "event", "model", "any"
std::string_view port_kind_word(PortKind kind) noexcept;
// Text form in messages: "Frame", "Detections", "Tensor", "Event", "Model", "Any"
std::string_view port_kind_name(PortKind kind) noexcept;

struct PortSpec {
  std::string name;
  bool is_required = false;
  PortKind kind = PortKind::Any;

  static PortSpec required(std::string name, PortKind kind);
  static PortSpec optional(std::string name, PortKind kind);

  // {"name", "type", "required"}
  Json to_json() const;
};

enum class ShapeKind : uint8_t { Polygon, Line };
// "polygon", "line"
std::string_view shape_kind_word(ShapeKind shape) noexcept;

// The type of a parameter with its type-specific rules.
struct ParamKind {
  struct Text {
    std::optional<std::string> placeholder;
    std::vector<std::string> files;  // when non-empty the editor offers a file picker
  };
  struct Path {
    bool directory = false;
    bool save = false;
    std::vector<std::string> extensions;
  };
  struct Files {
    std::vector<std::string> extensions;
  };
  struct Number {
    double min = 0;
    double max = 0;
    double step = 0;
  };
  struct Integer {
    int64_t min = 0;
    int64_t max = 0;
  };
  struct Bool {};
  struct Select {
    std::vector<std::string> options;
    // Values older projects may hold: still accepted, no longer offered.
    std::vector<std::string> retired;
  };
  struct Shape {
    ShapeKind shape = ShapeKind::Polygon;
  };
  struct Augment {
    bool copies = false;
  };

  using Variant = std::variant<Text, Path, Files, Number, Integer, Bool, Select, Shape, Augment>;
  Variant value;

  ParamKind() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  ParamKind(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* as() noexcept {
    return std::get_if<T>(&value);
  }
  // The JSON tag: "text", "path", "files", "number", "integer", "bool", "select", "shape", "augment".
  std::string_view tag() const noexcept;

  // Reads the kind from the members a parameter descriptor set aside ("type" and the kind's
  // own members, in text order). The descriptor was read to its end first, so failures are
  // placed after `record`.
  static ParamKind from_json(const JsonText& doc, const std::vector<const JsonMember*>& members, const JsonNode& record);
};

struct ParamSpec {
  std::string key;
  std::string label;
  std::string help_text;  // empty when there is none
  Json default_value;
  ParamKind kind;
  bool is_hot = false;  // may change while the graph runs

  // Help empty, not hot.
  static ParamSpec make(std::string key, std::string label, ParamKind kind, Json default_value);
  static ParamSpec text(std::string key, std::string label, std::string default_text);
  static ParamSpec path(std::string key, std::string label, std::string default_path, bool directory);
  static ParamSpec files(std::string key, std::string label, std::vector<std::string> extensions);
  // A default that is not finite is stored as null.
  static ParamSpec number(std::string key, std::string label, double default_value, double min, double max,
                          double step);
  static ParamSpec integer(std::string key, std::string label, int64_t default_value, int64_t min, int64_t max);
  static ParamSpec boolean(std::string key, std::string label, bool default_value);
  static ParamSpec select(std::string key, std::string label, std::string default_text,
                          std::vector<std::string> options);
  static ParamSpec shape(std::string key, std::string label, std::string default_points, ShapeKind shape);

  // Modifiers, chained on temporaries or applied to a named spec.
  ParamSpec help(std::string text) &&;
  ParamSpec& help(std::string text) &;
  // Only for Text; ignored for other kinds.
  ParamSpec placeholder(std::string text) &&;
  ParamSpec& placeholder(std::string text) &;
  // Path and Files: their extensions; Text: its `files` list; ignored for other kinds.
  ParamSpec extensions(std::vector<std::string> list) &&;
  ParamSpec& extensions(std::vector<std::string> list) &;
  ParamSpec hot() &&;
  ParamSpec& hot() &;
  // Select: stored values still accepted though not offered; ignored for other kinds.
  ParamSpec retired(std::vector<std::string> values) &&;

  // None when the value is acceptable, else the reason ("must be a number", "150 is outside
  // 0..100", ...); the caller puts the key and block in front of it.
  std::optional<std::string> check(const Json& value) const;

  // "key", "label", "type" with the kind's fields, "default", then "help" when set and
  // "hot": true when hot.
  Json to_json() const;
  // Reads one descriptor of a recipe's parameter list.
  static ParamSpec from_json(const JsonText& doc, const JsonNode& node);
};

enum class ModelSource : uint8_t { Shipped, Recipe, Dataset };
// "shipped", "recipe", "dataset"
std::string_view model_source_word(ModelSource source) noexcept;

// Which parameter holds the block's model folder and where such models come from.
struct ModelParamLink {
  std::string param;
  ModelSource source = ModelSource::Shipped;
};

struct NodeSpec {
  std::string kind;  // e.g. "ai.detect"
  NodeCategory category = NodeCategory::Source;
  std::string title;
  std::string description;
  std::vector<PortSpec> inputs;
  std::vector<PortSpec> outputs;
  std::vector<ParamSpec> params;  // the inspector's order
  std::vector<std::string> keyword_list;
  std::optional<ModelParamLink> model;

  // No ports, parameters, keywords or model link.
  static NodeSpec make(std::string kind, NodeCategory category, std::string title, std::string description);

  NodeSpec input(PortSpec port) &&;
  NodeSpec& input(PortSpec port) &;
  NodeSpec output(PortSpec port) &&;
  NodeSpec& output(PortSpec port) &;
  NodeSpec param(ParamSpec param) &&;
  NodeSpec& param(ParamSpec param) &;
  // Appends the words.
  NodeSpec keywords(std::vector<std::string> words) &&;
  NodeSpec& keywords(std::vector<std::string> words) &;
  // Replaces an earlier link.
  NodeSpec model_param(std::string param_key, ModelSource source) &&;
  NodeSpec& model_param(std::string param_key, ModelSource source) &;

  // The first parameter with that key, or null.
  const ParamSpec* find_param(std::string_view key) const noexcept;

  // The editor's form: "kind", "category", "title", "description", "inputs", "outputs",
  // "params", then "keywords" when non-empty and "model" when set.
  Json to_json() const;
};

// Block kind id -> descriptor, ordered by kind id.
using SpecMap = std::map<std::string, NodeSpec>;

}  // namespace zorq
