#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/fileutil.h"
#include "support/temp_dir.h"

namespace tavrolin::fileutil {
namespace {

namespace fs = std::filesystem;

class FileUtil : public ::testing::Test {
 protected:
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  ::tavrolin::testing::TempDir tmp_{"tav-fileutil"};
  std::string dir_ = tmp_.path();
};

TEST_F(FileUtil, ReadErrorsNameTheFileAndReason) {
  int err = 0;
  Result<std::string> r = ReadFile(dir_ + "/none", &err);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + dir_ + "/none: no such file or directory");
  EXPECT_EQ(err, ENOENT);
  r = ReadFile(dir_, &err);  // a directory opens but cannot be read
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err, EISDIR);
}

TEST_F(FileUtil, AtomicWriteSetsModeAndReplacesContent) {
  const std::string path = dir_ + "/f.json";
  ASSERT_TRUE(WriteFile(path, "old old old", 0644).ok());
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600).ok());
  EXPECT_EQ(ReadFile(path).value(), "new");
  EXPECT_EQ(Mode(path), 0600u);
  // No temporary files stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/missing/f", "x", 0600).ok());
}

TEST_F(FileUtil, WriteInPlaceTruncatesAndKeepsMode) {
  const std::string path = dir_ + "/g";
  ASSERT_TRUE(WriteFile(path, "a long first text", 0640).ok());
  ASSERT_TRUE(WriteFile(path, "short", 0600).ok());
  EXPECT_EQ(ReadFile(path).value(), "short");
  EXPECT_EQ(Mode(path), 0640u);  // an existing file keeps its mode
}

TEST_F(FileUtil, MkdirAllCreatesParents) {
  const std::string deep = dir_ + "/a/b/c/";
  ASSERT_TRUE(MkdirAll(deep, 0755).ok());
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
  EXPECT_TRUE(MkdirAll(deep, 0755).ok());
  ASSERT_TRUE(WriteFile(dir_ + "/file", "", 0644).ok());
  EXPECT_FALSE(MkdirAll(dir_ + "/file/sub", 0755).ok());
}

}  // namespace
}  // namespace tavrolin::fileutil
