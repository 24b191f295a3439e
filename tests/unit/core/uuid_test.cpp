#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/fileutil.h"
#include "core/uuid.h"
#include "support/temp_dir.h"

namespace tavrolin::uuid {
namespace {

namespace fs = std::filesystem;

const std::regex kV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

class GetUUIDFromTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    ASSERT_TRUE(fileutil::WriteFile(Path(name), text, 0644).ok());
  }
  ::tavrolin::testing::TempDir tmp_{"tav-uuid"};
  std::string dir_ = tmp_.path();
};

TEST(RootUUIDFromFstab, Cases) {
  const struct {
    const char* name;
    std::string fstab;
    std::string want;
  } cases[] = {
      {"root line", "UUID=1234-abcd / ext4 errors=remount-ro 0 1\n", "1234-abcd"},
      {"tabs and comment first", "# /etc/fstab\nUUID=aaaa\t/\text4\tdefaults\t0\t1\n", "aaaa"},
      {"boot line skipped, later root decides",
       "UUID=boot-1 /boot ext4 defaults 0 2\nUUID=root-2 / ext4 defaults 0 1\n", "root-2"},
      {"lone field skipped", "UUID=lonely\nUUID=r / xfs defaults 0 0\n", "r"},
      {"root by device name", "/dev/sda1 / ext4 defaults 0 1\nUUID=x /home ext4 defaults 0 2\n", ""},
      {"text up to the next equals sign", "UUID=ab=cd / ext4 defaults 0 1\n", "ab"},
      {"leading blank is not a UUID line", " UUID=x / ext4 defaults 0 1\n", ""},
      {"first root line wins", "UUID=one / ext4 d 0 1\nUUID=two / ext4 d 0 1\n", "one"},
      {"empty value", "UUID= / ext4 d 0 1\n", ""},
      {"no trailing newline", "UUID=last / ext4 d 0 1", "last"},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RootUUIDFromFstab(c.fstab), c.want) << c.name;
}

TEST(NewV4, CanonicalLowerCaseAndRandom) {
  const std::string a = NewV4();
  const std::string b = NewV4();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_TRUE(std::regex_match(a, kV4)) << a;
  EXPECT_TRUE(std::regex_match(b, kV4)) << b;
  EXPECT_NE(a, b);
}

TEST_F(GetUUIDFromTest, RootFileSystemUUIDComesFirst) {
  Write("fstab", "UUID=5b1c-root / ext4 defaults 0 1\n");
  Write("system.guid", "from-guid-file");
  EXPECT_EQ(GetUUIDFrom(Path("fstab"), Path("system.guid")), "5b1c-root");
}

TEST_F(GetUUIDFromTest, GuidFileIsUsedVerbatimIncludingNewline) {
  Write("fstab", "/dev/sda1 / ext4 defaults 0 1\n");
  Write("system.guid", "2f6b2f9e-0000-4000-8000-000000000001\n");
  EXPECT_EQ(GetUUIDFrom(Path("fstab"), Path("system.guid")), "2f6b2f9e-0000-4000-8000-000000000001\n");
}

TEST_F(GetUUIDFromTest, NeitherSourceCreatesAStableIdentity) {
  const std::string first = GetUUIDFrom(Path("missing-fstab"), Path("system.guid"));
  EXPECT_TRUE(std::regex_match(first, kV4)) << first;
  struct stat st {};
  ASSERT_EQ(stat(Path("system.guid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(fileutil::ReadFile(Path("system.guid")).value(), first);  // no trailing newline
  EXPECT_EQ(GetUUIDFrom(Path("missing-fstab"), Path("system.guid")), first);
}

TEST_F(GetUUIDFromTest, EmptyGuidFileIsReplaced) {
  Write("system.guid", "");
  const std::string id = GetUUIDFrom(Path("missing-fstab"), Path("system.guid"));
  EXPECT_TRUE(std::regex_match(id, kV4)) << id;
  EXPECT_EQ(fileutil::ReadFile(Path("system.guid")).value(), id);
}

TEST_F(GetUUIDFromTest, UnwritableGuidStillGivesAnIdentity) {
  const std::string guid = Path("no-such-dir/system.guid");
  std::vector<std::string> notes;
  const std::string a =
      GetUUIDFrom(Path("missing-fstab"), guid, [&](const std::string& note) { notes.push_back(note); });
  const std::string b = GetUUIDFrom(Path("missing-fstab"), guid);
  // Each step that failed is told to the caller, whose log it goes to.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].rfind("can't read /etc/fstab: ", 0), 0u) << notes[0];
  EXPECT_EQ(notes[1].rfind("can't find id file: ", 0), 0u) << notes[1];
  EXPECT_EQ(notes[2].rfind("can't save guid: ", 0), 0u) << notes[2];
  EXPECT_TRUE(std::regex_match(a, kV4)) << a;
  EXPECT_NE(a, b);  // nothing could be kept, so the next run differs
}

}  // namespace
}  // namespace tavrolin::uuid
