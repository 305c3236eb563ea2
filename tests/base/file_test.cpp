#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "temp_dir.h"

namespace ombrix::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::permissions(dir_, fs::perms::owner_all); }
  size_t Entries() const {
    return size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  testing::TempDir tmp_{"ombrix-file"};
  const fs::path& dir_ = tmp_.path();
};

TEST_F(FileTest, AtomicWriteReplacesWithMode) {
  fs::path p = dir_ / "state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old", 0644).ok());
  ASSERT_TRUE(WriteFileAtomic(p, "new", 0600, ".state-").ok());
  EXPECT_EQ(*ReadFile(p), "new");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Entries(), 1u);  // no temporary file left
}

TEST_F(FileTest, FailedRenameLeavesOldFileAndNoTemporary) {
  fs::path target = dir_ / "target";
  fs::create_directories(target / "occupied");  // a non-empty folder cannot be renamed over
  Error err = WriteFileAtomic(target, "data", 0600, ".state-");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("rename"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(target / "occupied"));
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(FileTest, MissingFolderAndMissingFile) {
  Error err = WriteFileAtomic(dir_ / "nope" / "x", "data", 0600);
  EXPECT_FALSE(err.ok());
  auto r = ReadFile(dir_ / "absent");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  EXPECT_NE(r.error().text().find("absent"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::base
