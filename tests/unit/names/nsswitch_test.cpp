// The hosts line edit of the maintainer scripts and "tavrolin install": the word lands after
// "files", and taking it out gives back the file byte for byte.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "core/fileutil.h"
#include "names/nsswitch.h"
#include "support/temp_dir.h"

namespace tavrolin::names {
namespace {

constexpr char kDebian[] =
    "# /etc/nsswitch.conf\n"
    "#\n"
    "# Example configuration of GNU Name Service Switch functionality.\n"
    "\n"
    "passwd:         files systemd\n"
    "group:          files systemd\n"
    "shadow:         files\n"
    "\n"
    "hosts:          files dns\n"
    "networks:       files\n"
    "\n"
    "protocols:      db files\n";

TEST(Nsswitch, AddsAfterFilesAndRemovesByteForByte) {
  struct Case {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"debian", kDebian,
       std::string(kDebian).replace(std::string(kDebian).find("files dns"), 9, "files tavrolin dns")},
      {"resolved", "hosts: files resolve [!UNAVAIL=return] dns\n",
       "hosts: files tavrolin resolve [!UNAVAIL=return] dns\n"},
      {"mdns and myhostname", "hosts:\tfiles mdns4_minimal [NOTFOUND=return] dns myhostname\n",
       "hosts:\tfiles tavrolin mdns4_minimal [NOTFOUND=return] dns myhostname\n"},
      // The action of "files" then applies after the mesh names: local and mesh names first.
      {"action after files", "hosts: files [NOTFOUND=return] dns\n",
       "hosts: files tavrolin [NOTFOUND=return] dns\n"},
      {"spaced action", "hosts: files [ NOTFOUND = return ] dns\n",
       "hosts: files tavrolin [ NOTFOUND = return ] dns\n"},
      {"no files", "hosts:          dns myhostname\n", "hosts:          tavrolin dns myhostname\n"},
      {"dns not first", "hosts: mymachines dns\n", "hosts: mymachines tavrolin dns\n"},
      {"neither", "hosts: myhostname\n", "hosts: myhostname tavrolin\n"},
      {"empty line", "hosts:\n", "hosts: tavrolin\n"},
      {"comment after", "hosts: files dns # local first\n", "hosts: files tavrolin dns # local first\n"},
      {"no newline at end", "passwd: files\nhosts: files dns", "passwd: files\nhosts: files tavrolin dns"},
      {"crlf kept", "hosts: files dns\r\n", "hosts: files tavrolin dns\r\n"},
      {"indented", "  hosts : files dns\n", "  hosts : files tavrolin dns\n"},
      {"commented hosts line skipped", "#hosts: files\nhosts: files dns\n",
       "#hosts: files\nhosts: files tavrolin dns\n"},
      {"no hosts line", "passwd: files\nhostsx: files\n", "passwd: files\nhostsx: files\n"},
      {"already there", "hosts: files tavrolin dns\n", "hosts: files tavrolin dns\n"},
      {"already there elsewhere", "hosts: tavrolin files dns\n", "hosts: tavrolin files dns\n"},
      {"word inside another", "hosts: files tavrolinx dns\n", "hosts: files tavrolin tavrolinx dns\n"},
  };
  for (const auto& c : cases) {
    std::string added = AddToHostsLine(c.before);
    EXPECT_EQ(added, c.after) << c.name;
    EXPECT_TRUE(HostsLineHasModule(added) || c.before.find("hosts") == std::string::npos ||
                c.before.find("hostsx") != std::string::npos)
        << c.name;
    EXPECT_EQ(AddToHostsLine(added), added) << c.name << ": added twice";
    if (c.before != c.after) {
      EXPECT_EQ(RemoveFromHostsLine(added), c.before) << c.name << ": not restored";
    }
  }
}

TEST(Nsswitch, RemovesAWordItDidNotAddWithoutTouchingTheRest) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  } cases[] = {
      {"first", "hosts: tavrolin files dns\n", "hosts: files dns\n"},
      {"last", "hosts: files dns tavrolin\n", "hosts: files dns\n"},
      {"alone", "hosts: tavrolin\n", "hosts:\n"},
      {"its action stays", "hosts: files tavrolin [NOTFOUND=return] dns\n",
       "hosts: files [NOTFOUND=return] dns\n"},
      {"other lines untouched", "passwd: tavrolin\nhosts: files dns\n",
       "passwd: tavrolin\nhosts: files dns\n"},
      {"absent", "hosts: files dns\n", "hosts: files dns\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveFromHostsLine(c.before), c.after) << c.name;
}

TEST(Nsswitch, EditsTheFileKeepingItsModeAndTellsWhetherItChanged) {
  testing::TempDir dir;
  const std::string path = dir.File("nsswitch.conf");
  ASSERT_TRUE(fileutil::WriteFile(path, kDebian, 0640));
  auto added = EditNsswitch(true, path);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_TRUE(*added);
  EXPECT_TRUE(HostsLineHasModule(*fileutil::ReadFile(path)));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(*EditNsswitch(true, path));  // postinst of an upgrade: nothing to do
  EXPECT_TRUE(*EditNsswitch(false, path));
  EXPECT_EQ(*fileutil::ReadFile(path), kDebian);  // purge: the file as it was
  EXPECT_FALSE(*EditNsswitch(false, path));
  EXPECT_FALSE(EditNsswitch(true, dir.File("missing")));
}

}  // namespace
}  // namespace tavrolin::names
