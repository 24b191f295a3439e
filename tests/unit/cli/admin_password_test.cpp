// The installation step for the edge site's administrator password: where the password comes
// from, and that only its hash reaches config-edge.json.
#include "cli/admin_password.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "core/fileutil.h"
#include "support/temp_dir.h"

namespace tavrolin::cli {
namespace {

TEST(AdminPassword, PasswordFromTheVariableStandardInputOrTwoPrompts) {
  struct Case {
    const char* name;
    const char* variable;
    bool from_stdin;
    const char* stdin_text;
    std::vector<std::string> typed;
    std::optional<std::string> want;  // nullopt: an error
  };
  const Case cases[] = {
      {"variable, trimmed", " s3cret pass ", false, "", {}, "s3cret pass"},
      {"variable wins over standard input", "fromvar", true, "fromstdin\n", {}, "fromvar"},
      {"empty variable counts as unset", "", true, "fromstdin\n", {}, "fromstdin"},
      {"first line of standard input", nullptr, true, "line one \nline two\n", {}, "line one"},
      {"standard input without line end", nullptr, true, "last", {}, "last"},
      {"empty standard input", nullptr, true, "", {}, std::nullopt},
      {"blank line on standard input", nullptr, true, "   \n", {}, std::nullopt},
      {"typed twice alike", nullptr, false, "", {"typed", "typed"}, "typed"},
      {"typed twice differently", nullptr, false, "", {"typed", "tpyed"}, std::nullopt},
      {"nothing typed", nullptr, false, "", {"", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.stdin_text);
    std::vector<std::string> prompts;
    size_t next = 0;
    AdminPasswordSource source;
    source.variable = c.variable;
    source.from_stdin = c.from_stdin;
    source.in = &in;
    source.input_pass = [&](const std::string& prompt) {
      prompts.push_back(prompt);
      return next < c.typed.size() ? c.typed[next++] : std::string();
    };
    auto got = ReadNewAdminPassword(source);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.ok()) << c.name;
    }
    // Prompts only when neither the variable nor standard input was asked for.
    const bool prompted = (c.variable == nullptr || *c.variable == '\0') && !c.from_stdin;
    EXPECT_EQ(prompts.empty(), !prompted) << c.name;
  }
}

emodels::EdgeConfigManager::Options At(const std::string& path) {
  return {path, "88", [] { return std::string("192.168.1.5"); }};
}

TEST(AdminPassword, OnlyTheHashIsStoredAndTheOtherSettingsStay) {
  testing::TempDir dir("tav-adminpw");
  const std::string path = dir.File("etc/config-edge.json");

  // A first install: no file yet; it is written with the defaults and the hash.
  {
    emodels::EdgeConfigManager m(At(path));
    m.Init();
    ASSERT_TRUE(StoreAdminPassword(m, "first pass"));
  }
  auto text = fileutil::ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("first pass"), std::string::npos) << *text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Set again over a file the operator has changed: the change stays, the hash is replaced.
  ASSERT_TRUE(
      fileutil::WriteFileAtomic(path, R"({"Scan": {"Interval": 5}, "Server": {"Port": "8088"}})", 0600));
  {
    emodels::EdgeConfigManager m(At(path));
    m.Init();
    ASSERT_TRUE(StoreAdminPassword(m, "second pass"));
  }
  emodels::EdgeConfigManager reread(At(path));
  reread.Init();
  emodels::EdgeConfig c = reread.Copy();
  EXPECT_EQ(c.Scan.Interval, 5);
  EXPECT_EQ(c.Server.Port, "8088");
  EXPECT_TRUE(emodels::IsPasswordHash(c.Server.Password)) << c.Server.Password;
  EXPECT_TRUE(emodels::VerifyPassword(c.Server.Password, "second pass"));
  EXPECT_FALSE(emodels::VerifyPassword(c.Server.Password, "first pass"));
}

TEST(AdminPassword, AnUnreadableFileIsNotOverwritten) {
  testing::TempDir dir("tav-adminpw");
  const std::string path = dir.File("config-edge.json");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // reading it fails with something else than ENOENT
  emodels::EdgeConfigManager m(At(path));
  m.Init();
  EXPECT_FALSE(StoreAdminPassword(m, "pass"));
}

}  // namespace
}  // namespace tavrolin::cli
