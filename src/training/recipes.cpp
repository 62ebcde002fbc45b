/*
 * Turns recipe folders into checked Recipe values, then turns those into run settings and the JSON
 * the editor shows. list_recipes hands each folder that holds a "recipe.json" to read_recipe,
 * which decodes the text with decode_manifest and then applies the rules that need the folder or
 * several fields at once. A broken rule is thrown as an exception, and list_recipes turns it into
 * a RecipeProblem so that one bad folder does not hide the others. recipe_settings and
 * recipe_entry_json work on the finished Recipe and do not touch its folder. No state is kept
 * between calls, so a changed folder shows up only when it is read again.
 */
#include "training/recipes.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/error.h"
#include "core/fileio.h"
#include "core/text.h"
#include "training/augment_text.h"

namespace zorq::training {
namespace fs = std::filesystem;
namespace {

// read_recipe accepts an input only under one of these names, and its refusal lists them in this
// order.
constexpr std::array<std::string_view, 3> PORTS = {"images", "targets", "valid"};

Produces decode_produces(const JsonText& doc, const JsonNode& node) {
  Produces p;
  RecordReader rec(doc, node, "struct Produces");
  rec.read([&](const JsonMember& m) {
    if (m.key == "node") p.node = doc.string(m.value);
    else if (m.key == "param") p.param = doc.string(m.value);
    else return false;
    // True marks the key as taken; the false above leaves an unknown key to RecordReader.
    return true;
  });
  // Only "node" must be present: without "param" the struct's default "model" stays.
  rec.require("node");
  return p;
}

RecipeInput decode_input(const JsonText& doc, const JsonNode& node) {
  RecipeInput in;
  RecordReader rec(doc, node, "struct RecipeInput");
  rec.read([&](const JsonMember& m) {
    if (m.key == "label") in.label = doc.string(m.value);
    else if (m.key == "required") in.required = doc.boolean(m.value);
    else if (m.key == "replaces") in.replaces = doc.strings(m.value);
    else return false;
    return true;
  });
  rec.require("label");
  return in;
}

// Whether `path`, with `..` and links resolved, lies inside `folder`.
bool stays_inside(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  // weakly_canonical accepts a path whose tail does not exist, so a script that is merely absent
  // passes here and gets the clearer "is missing" error from read_recipe.
  const fs::path base = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const fs::path full = fs::weakly_canonical(path, ec);
  if (ec) return false;
  // The comparison goes component by component, not by characters: for the base /r/a, the path
  // /r/a/train.py matches to the end of the base, while /r/ab/train.py stops at "ab" and is
  // refused. The folder itself is refused too, since a script has to be something below it.
  const auto [end, unused] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  return end == base.end() && full != base;
}

std::string path_text(const fs::path& p) { return lossy_utf8(p.string()); }

}  // namespace

Manifest decode_manifest(std::string_view text) {
  const JsonText doc = JsonText::parse(text);
  Manifest m;
  RecordReader rec(doc, doc.root(), "struct Manifest");
  rec.read([&](const JsonMember& f) {
    if (f.key == "name") {
      m.name = doc.string(f.value);
    } else if (f.key == "description") {
      m.description = doc.string(f.value);
    } else if (f.key == "script") {
      m.script = doc.string(f.value);
    } else if (f.key == "native") {
      // An explicit null means the same as leaving the key out, so the recipe stays a script
      // recipe.
      if (f.value.type == JsonNode::Type::Null) m.native.reset();
      else m.native = doc.string(f.value);
    } else if (f.key == "params") {
      // Repeated setting keys are all kept here; read_recipe is what rejects them.
      for (const JsonNode& item : doc.sequence(f.value)) m.params.push_back(ParamSpec::from_json(doc, item));
    } else if (f.key == "produces") {
      if (f.value.type == JsonNode::Type::Null) m.produces.reset();
      else m.produces = decode_produces(doc, f.value);
    } else if (f.key == "inputs") {
      if (f.value.type != JsonNode::Type::Object) doc.invalid_type(f.value, "a map");
      // A port named twice keeps its later record.
      for (const JsonMember& port : f.value.members) m.inputs[port.key] = decode_input(doc, port.value);
    } else if (f.key == "secrets") {
      m.secrets = doc.strings(f.value);
    } else {
      return false;
    }
    return true;
  });
  // Everything but the name may be missing; "script", for example, then stays "train.py".
  rec.require("name");
  return m;
}

Recipe read_recipe(const fs::path& dir, const std::string& origin) {
  const fs::path file = dir / "recipe.json";
  const std::string bytes = context_cannot_read(file, [&] { return read_file_bytes(file, DOCUMENT_FILE_LIMIT); });
  Manifest manifest = with_context([&] { return fmt::format("{} is malformed", display_path(file)); },
                                   [&] { return decode_manifest(bytes); });
  // The decoder only makes sure the key is there, so a name of nothing but blanks has to be caught
  // here.
  if (trim_unicode(manifest.name).empty()) throw Error(fmt::format("{} has no name", display_path(file)));
  // A native recipe skips both script checks, so its script field may name a file that does not
  // exist.
  if (manifest.native) {
    if (*manifest.native != NATIVE_PIXEL_FOREST) {
      throw Error(fmt::format("there is no built-in trainer `{}` (there is `{}`)", *manifest.native, NATIVE_PIXEL_FOREST));
    }
  } else {
    const fs::path script = dir / manifest.script;
    // The script is code run on the user's machine: it must be the recipe's own file.
    if (!stays_inside(dir, script)) {
      throw Error(fmt::format("the script {} lies outside its recipe folder {}", display_path(script), display_path(dir)));
    }
    std::error_code ec;
    if (!fs::is_regular_file(script, ec)) throw Error(fmt::format("the script {} is missing", display_path(script)));
  }
  // Filled by the loop over the settings and used again by the inputs below, so the settings must
  // be checked first.
  std::set<std::string> keys;
  for (const ParamSpec& spec : manifest.params) {
    if (!keys.insert(spec.key).second) throw Error(fmt::format("setting `{}` is declared twice", spec.key));
    // recipe_settings falls back to the default for a setting that is not given, so a bad default
    // would otherwise surface only when a run is prepared.
    if (auto reason = spec.check(spec.default_value)) throw Error(fmt::format("the default of `{}` {}", spec.key, *reason));
    if (spec.kind.as<ParamKind::Augment>() && spec.default_value.is_string()) {
      if (auto problem = augment_text_problem(spec.default_value.get<std::string>())) {
        throw Error(fmt::format("the default of `{}`: {}", spec.key, *problem));
      }
    }
  }
  for (const auto& [port, input] : manifest.inputs) {
    if (std::find(PORTS.begin(), PORTS.end(), port) == PORTS.end()) {
      throw Error(fmt::format("input `{}` is not one of {}", port, fmt::join(PORTS, ", ")));
    }
    for (const std::string& key : input.replaces) {
      // An input can replace only declared settings; a misspelled key stops the recipe from
      // loading.
      if (!keys.count(key)) throw Error(fmt::format("input `{}` replaces `{}`, which is not a setting", port, key));
    }
  }
  // The id is the last path component, so a `dir` that ends in a separator would give an empty id.
  return Recipe{lossy_utf8(dir.filename().string()), dir, origin, std::move(manifest)};
}

RecipeList list_recipes(const std::vector<runtime::RecipeRoot>& roots) {
  RecipeList list;
  for (const runtime::RecipeRoot& root : roots) {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::directory_iterator it(root.folder, ec);
    // A root that is missing or cannot be opened is passed over without a problem entry.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code fec;
      if (fs::is_regular_file(it->path() / "recipe.json", fec)) folders.push_back(it->path());
    }
    // Directory order is unspecified, so sorting keeps the list stable. It compares bytes, which
    // puts "Zeta" before "alpha", and it works within one root so that earlier roots keep their
    // precedence.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const fs::path& dir : folders) {
      try {
        Recipe recipe = read_recipe(dir, root.source);
        const bool taken = std::any_of(list.recipes.begin(), list.recipes.end(),
                                       [&](const Recipe& r) { return r.id == recipe.id; });
        // Only recipes that were read successfully hold an id: if the first root's "unet" is
        // malformed, it is reported as a problem and a valid "unet" from a later root is still
        // listed.
        if (!taken) list.recipes.push_back(std::move(recipe));
      } catch (const std::exception& e) {
        list.problems.push_back({dir, e.what()});
      }
    }
  }
  return list;
}

Json recipe_settings(const Recipe& recipe, const Json& given, const fs::path& project_folder) {
  const auto& params = recipe.manifest.params;
  // Anything but an object, null included, counts as no settings given, and every default applies.
  if (given.is_object()) {
    for (const auto& [key, value] : given.items()) {
      const bool known = std::any_of(params.begin(), params.end(), [&](const ParamSpec& p) { return p.key == key; });
      // Without this check a misspelled key would be dropped by the merge below, and the run would
      // quietly use the default.
      if (!known) throw Error(fmt::format("`{}` has no setting `{}`", recipe.manifest.name, key));
    }
  }
  Json merged = Json::object();
  for (const ParamSpec& spec : params) {
    Json value = given.is_object() && given.contains(spec.key) ? given[spec.key] : spec.default_value;
    if (auto reason = spec.check(value)) throw Error(fmt::format("{}: {}", spec.label, *reason));
    if (value.is_string()) {
      if (spec.kind.as<ParamKind::Augment>()) {
        if (auto problem = augment_text_problem(value.get<std::string>()))
          throw Error(fmt::format("{}: {}", spec.label, *problem));
      } else if (spec.kind.as<ParamKind::Path>()) {
        const std::string_view trimmed = trim_unicode(value.get_ref<const std::string&>());
        // Joining with an absolute path yields that path alone. With the project folder /work/p, "
        // data/a.png " becomes /work/p/data/a.png, while /data/a.png stays as it is. A blank text
        // is left unchanged, so an unset path does not turn into the project folder.
        if (!trimmed.empty()) value = path_text(project_folder / fs::path(std::string(trimmed)));
      }
    }
    merged[spec.key] = std::move(value);
  }
  return merged;
}

std::string no_recipe_message(std::string_view id, const std::vector<Recipe>& recipes) {
  std::vector<std::string> ids;
  for (const Recipe& r : recipes) ids.push_back(r.id);
  return fmt::format("no recipe `{}` (available: {})", trim_unicode(id), fmt::join(ids, ", "));
}

Json recipe_entry_json(const Recipe& recipe) {
  const Manifest& m = recipe.manifest;
  Json out = Json::object();
  out["id"] = recipe.id;
  out["dir"] = path_text(recipe.dir);
  out["origin"] = recipe.origin;
  out["name"] = m.name;
  out["description"] = m.description;
  out["script"] = m.script;
  if (m.native) out["native"] = *m.native;
  Json params = Json::array();
  for (const ParamSpec& p : m.params) params.push_back(p.to_json());
  out["params"] = std::move(params);
  // "param" is written even when the manifest left it out, with its default.
  if (m.produces) out["produces"] = Json{{"node", m.produces->node}, {"param", m.produces->param}};
  if (!m.inputs.empty()) {
    Json inputs = Json::object();
    for (const auto& [port, in] : m.inputs)
      inputs[port] = Json{{"label", in.label}, {"required", in.required}, {"replaces", in.replaces}};
    out["inputs"] = std::move(inputs);
  }
  return out;
}

}  // namespace zorq::training
