// The editor ships its own copy of the block catalogue (used until the back end answers, and
// alone without one): every kind the back end registers must read exactly the same in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "ipc/fixture.h"
#include "nodes/library.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;

const fs::path CATALOG = fs::path(ZORQ_SOURCE_DIR) / "frontend" / "src" / "client" / "builtin-catalog.json";

TEST(BuiltinCatalog, ReadsLikeTheRegistryForEveryRegisteredKind) {
  test::CommandFixture f(nodes::node_library());
  const Json reply = f.ok("node_registry");
  ASSERT_TRUE(reply.contains("specs") && reply["specs"].is_object()) << reply.dump();
  ASSERT_FALSE(reply["specs"].empty());
  const Json copy = Json::parse(zorq::test::read_file(CATALOG));
  ASSERT_TRUE(copy.contains("specs") && copy["specs"].is_object()) << CATALOG;
  const Json& mine = copy["specs"];

  for (const auto& [kind, spec] : reply["specs"].items()) {
    SCOPED_TRACE(kind);
    const auto it = mine.find(kind);
    if (it == mine.end()) {
      ADD_FAILURE() << "missing from " << CATALOG.filename() << ": " << spec.dump();
      continue;
    }
    // Key order counts too: the reply's order is part of its form.
    if (*it == spec) continue;
    const Json patch = Json::diff(*it, spec);
    ADD_FAILURE() << "the editor's copy differs from the registry; patch from copy to registry: "
                  << (patch.empty() ? "(same members, other key order)" : patch.dump()) << "\nregistry: " << spec.dump()
                  << "\ncopy:     " << it->dump();
  }
  // Kinds whose block is not built yet stay in the copy; anything else there is unknown.
  std::set<std::string> known;
  for (const auto& row : nodes::kind_table()) known.insert(std::string(row.id));
  for (const auto& [kind, spec] : mine.items()) EXPECT_TRUE(known.count(kind)) << kind << " is no block kind";
}

}  // namespace
}  // namespace zorq::ipc
