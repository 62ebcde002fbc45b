// downloaded_datasets and delete_downloaded_dataset through the command table, and the refusal
// while a graph runs.
#include <gtest/gtest.h>

#include "datasets/kaggle_store.h"
#include "fixture.h"

namespace zorq::ipc {
namespace {
namespace fs = std::filesystem;

// Blocks in run() until the gate opens, which keeps the graph running for as long as the test
// needs. The node borrows the gate, so the gate must outlive it; the static in gate() does.
class HoldNode final : public runtime::Node {
 public:
  explicit HoldNode(zorq::test::Gate& gate) : gate_(gate) {}
  void run(runtime::NodeContext&) override { gate_.wait(); }

 private:
  zorq::test::Gate& gate_;
};

zorq::test::Gate& gate() {
  static zorq::test::Gate g;
  return g;
}

// The fixture gets this library so that run_graph can build `test.hold` by name.
runtime::NodeLibrary hold_kind() {
  runtime::NodeLibrary lib;
  lib.insert(runtime::NodeKind::make(NodeSpec::make("test.hold", NodeCategory::Source, "Hold", ""),
                                     [](runtime::BuildContext&) -> std::unique_ptr<runtime::Node> {
                                       return std::make_unique<HoldNode>(gate());
                                     }));
  return lib;
}

TEST(KaggleCommands, ListAndDeleteDownloadedVersions) {
  test::CommandFixture f{hold_kind()};
  EXPECT_EQ(f.ok("downloaded_datasets"), Json::array());
  // A version lives at owner/name/vN under the kaggle folder, so `acme/cats` version 3 is
  // acme/cats/v3.
  const fs::path v = f.dir / "datasets" / "kaggle" / "acme" / "cats" / "v3";
  fs::create_directories(v);
  zorq::test::write_file(v / "a.png", "1234");
  // The record is stored beside the data as zorq-dataset.json; the title expected in the listing
  // is the one set here.
  datasets::kaggle::Record rec;
  rec.dataset = "acme/cats";
  rec.version = 3;
  rec.info.title = "Cats";
  rec.files = 1;
  rec.downloaded = "2026-01-01T00:00:00+00:00";
  zorq::test::write_file(v / "zorq-dataset.json", datasets::write_kaggle_marker(rec));
  const Json list = f.ok("downloaded_datasets");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["folder"], "v3");
  EXPECT_EQ(list[0]["title"], "Cats");
  // The keys are compared in order, so moving a field in the reply fails here too.
  std::vector<std::string> keys;
  for (const auto& [k, _] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dataset", "folder", "title", "license", "files", "bytes", "downloaded", "path"}));

  // Both parts of the target are tried with a name that climbs out of the store: first the
  // dataset, then the folder.
  EXPECT_EQ(f.refused("delete_downloaded_dataset", {{"dataset", "../x"}, {"folder", "v3"}}).get<std::string>().rfind("give the dataset", 0), 0u);
  EXPECT_EQ(f.refused("delete_downloaded_dataset", {{"dataset", "acme/cats"}, {"folder", ".."}}), ".. is not a downloaded version");

  f.ok("run_graph", {{"json", R"({"version":1,"nodes":[{"id":"h","kind":"test.hold","params":{}}],"edges":[]})"}});
  EXPECT_EQ(f.refused("delete_downloaded_dataset", {{"dataset", "acme/cats"}, {"folder", "v3"}}),
            "Stop the running graph first: it may be reading this dataset.");
  // The refusal must come before anything is removed.
  EXPECT_TRUE(fs::exists(v));
  // The order matters: open the gate, wait for the `stopped` event, then delete. Without the wait
  // the delete could still meet the running graph and be refused.
  gate().release();
  f.events.wait([](const auto& events) {
    for (const auto& e : events)
      if (e.name == "zorq://run" && e.payload.value("type", "") == "stopped") return true;
    return false;
  });
  // The reply is the listing after the removal, here empty. The parent folders cats and acme, left
  // with nothing in them, go as well.
  EXPECT_EQ(f.ok("delete_downloaded_dataset", {{"dataset", "acme/cats"}, {"folder", "v3"}}), Json::array());
  EXPECT_FALSE(fs::exists(f.dir / "datasets" / "kaggle" / "acme"));
}

}  // namespace
}  // namespace zorq::ipc
