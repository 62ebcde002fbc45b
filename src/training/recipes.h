#pragma once
// Training recipes: a folder with "recipe.json" and the script it names (or the name of a
// built-in trainer), read and checked, listed from the recipe folders, and their settings
// merged with the defaults.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor.h"
#include "core/json.h"
#include "runtime/types.h"

namespace zorq::training {

inline constexpr std::string_view NATIVE_PIXEL_FOREST = "pixel-forest";

struct Produces {
  std::string node;
  std::string param = "model";
};

struct RecipeInput {
  std::string label;
  bool required = false;
  std::vector<std::string> replaces;
};

struct Manifest {
  std::string name;
  std::string description;
  std::string script = "train.py";
  std::optional<std::string> native;
  std::vector<ParamSpec> params;
  std::optional<Produces> produces;
  std::map<std::string, RecipeInput> inputs;  // by port name
  // Secret variables (hub tokens) the script needs; every other known secret is kept from it.
  std::vector<std::string> secrets;
};

struct Recipe {
  std::string id;  // the folder's name
  std::filesystem::path dir;
  std::string origin;  // "project" or "built-in"
  Manifest manifest;

  // The script joined to the recipe folder.
  std::filesystem::path script_path() const { return dir / manifest.script; }
};

struct RecipeProblem {
  std::filesystem::path dir;
  std::string message;
};

struct RecipeList {
  std::vector<Recipe> recipes;
  std::vector<RecipeProblem> problems;
};

// Decodes the text of "recipe.json"; throws JsonReadError at the first fault.
Manifest decode_manifest(std::string_view text);

// Reads and checks one recipe folder; throws Error with the texts of the manifest rules.
Recipe read_recipe(const std::filesystem::path& dir, const std::string& origin);

// Every recipe of the roots, first root first; a later recipe with an id already listed is
// dropped. Never fails.
RecipeList list_recipes(const std::vector<runtime::RecipeRoot>& roots);

// The given settings merged over the defaults, checked, path texts made absolute against
// `project_folder`; one key per declared setting, in declaration order.
Json recipe_settings(const Recipe& recipe, const Json& given, const std::filesystem::path& project_folder);

// "no recipe `{}` (available: {})"
std::string no_recipe_message(std::string_view id, const std::vector<Recipe>& recipes);

// The editor's form of a listed recipe: id, dir, origin, name, description, script, then
// native, params, produces and inputs (left out when absent or empty).
Json recipe_entry_json(const Recipe& recipe);

}  // namespace zorq::training
