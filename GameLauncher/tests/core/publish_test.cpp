#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "RVTestSupport.h"
#include "RV_Publish.h"
#include "RV_Utils.h"

TEST(Publish, ListsArchivesSortedWithSizesAndEncodedAddresses) {
  RVTest::TempDir dir;
  RVTest::WriteFile(dir / "Stonemoor Alpha r200.zip", "12345");
  RVTest::WriteFile(dir / "Stonemoor Alpha r100-r200.ZIP", "123");
  RVTest::WriteFile(dir / "Stonemoor Alpha \"wip\" r7 ü.zip", "");
  RVTest::WriteFile(dir / "notes.txt", "not an archive");
  RVTest::WriteFile(dir / "sub/inner.zip", "not listed");
  EXPECT_EQ(RVPublish::WriteFileList(dir.Path(), "https://cdn.example/updates"), 3);
  const auto list = nlohmann::json::parse(RVTest::ReadFile(dir / "sm_files"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "Stonemoor Alpha \"wip\" r7 ü.zip");
  EXPECT_EQ(list[0]["url"], "https://cdn.example/updates/Stonemoor%20Alpha%20%22wip%22%20r7%20%C3%BC.zip");
  EXPECT_EQ(list[1]["name"], "Stonemoor Alpha r100-r200.ZIP");
  EXPECT_EQ(list[1]["size"], 3);
  EXPECT_EQ(list[2]["name"], "Stonemoor Alpha r200.zip");
  EXPECT_EQ(list[2]["size"], 5);
  EXPECT_EQ(list[2]["url"], "https://cdn.example/updates/Stonemoor%20Alpha%20r200.zip");
}

TEST(Publish, FailsForAMissingFolder) {
  RVTest::TempDir dir;
  EXPECT_ANY_THROW(RVPublish::WriteFileList(dir / "missing", "https://x/"));
}
