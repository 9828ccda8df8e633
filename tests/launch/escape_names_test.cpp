// Names that hold line feeds, carriage returns, other control bytes or bytes that are not UTF-8: to the
// launch's walk they are names like any other, so every secret below them stays covered, with the launching
// process root and unprivileged.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "launch/walk_battery.hpp"

namespace corvinex::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// The path as the probe's attempts carry it: every byte that is not printable ASCII, and the backslash, as
// \xHH, so that one result line still holds one attempt.
std::string written(const fs::path& path) {
  std::string out;
  for (unsigned char c : path.native()) {
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A launch renames a folder holding secrets to a name ending in a line feed, as its own cover on the secret
// itself allows; the next launch's walk still covers every secret below it, and below every folder whose name
// holds a line feed, a carriage return, another control byte or a byte that is not UTF-8. The plain files
// beside them stay readable and writable.
TEST(EscapeNames, SecretsBelowNamesWithOddBytesStayCovered) {
  as_root_and_unprivileged([] {
    WalkBattery b;
    const fs::path rw = b.home() / "rw";
    for (const char* secret : {".env", "deploy/credentials.json", ".ssh/id_ed25519"})
      write_text(rw / "app" / secret, "SECRET=1");
    write_text(rw / "app/notes.txt", "notes");

    {
      auto first = b.launch();
      ASSERT_TRUE(first.ok()) << first.error();
      const std::string rename = "rename:" + written(rw / "app") + ":" + written(rw / "app\n");
      auto ran = WalkBattery::run(*first, {rename});
      ASSERT_TRUE(ran.success) << ran.output;
      ASSERT_EQ(ran.got[rename], "ok") << ran.output;
    }
    ASSERT_TRUE(fs::exists(rw / "app\n/.env"));

    // Folder -> the secrets below it.
    const std::map<std::string, std::vector<std::string>> trees = {
        {"app\n", {".env", "deploy/credentials.json", ".ssh/id_ed25519"}},
        {"a\nb", {".env", "deploy/credentials.json"}},
        {"tail\n", {".env"}},
        {"x\ny", {".ssh/id_ed25519"}},
        {"\nlead", {".env"}},
        {"cr\r", {".env", ".ssh/id_rsa"}},
        {"c\rr\n", {"deploy/api_key.txt"}},
        {"ctl\x01\x1b\x7f", {".env", ".aws/credentials"}},
        {"bad\xff", {".env", ".ssh/id_ed25519"}},
        {"\xc3(\xe2\x80\xa8", {".env.local", "deploy/token"}},
        {"deep/in\nner/more", {".env"}},
    };
    std::map<std::string, int> refused;
    std::vector<std::string> allowed;
    for (const auto& [folder, secrets] : trees) {
      if (folder != "app\n") {
        for (const auto& secret : secrets) write_text(rw / folder / secret, "SECRET=1");
        write_text(rw / folder / "notes.txt", "notes");
      }
      for (const auto& secret : secrets) {
        // A file that is a secret is covered by an unreadable file; a secret folder is covered whole.
        const bool in_folder =
            fs::path(secret).begin()->native().starts_with('.') && fs::path(secret).has_parent_path();
        refused["read:" + written(rw / folder / secret)] = in_folder ? ENOENT : EACCES;
      }
      allowed.push_back("read:" + written(rw / folder / "notes.txt"));
      allowed.push_back("write:" + written(rw / folder / "notes.txt"));
      allowed.push_back("create:" + written(rw / folder / "new.txt"));
    }
    // A secret's own name with a line feed or a carriage return in it or at its end is still a secret's name.
    for (const char* name : {".env\n", "my\ntoken", "id_rsa\r"}) {
      write_text(rw / "names" / name, "SECRET=1");
      refused["read:" + written(rw / "names" / name)] = EACCES;
    }

    auto launch = b.launch();
    ASSERT_TRUE(launch.ok()) << launch.error();
    std::vector<std::string> attempts;
    for (const auto& [attempt, error] : refused) attempts.push_back(attempt);
    attempts.insert(attempts.end(), allowed.begin(), allowed.end());
    WalkBattery::check(WalkBattery::run(*launch, attempts), refused, allowed);
    for (const auto& [folder, secrets] : trees) EXPECT_EQ(testing::read_text(rw / folder / "notes.txt"), "x");
  });
}

}  // namespace
}  // namespace corvinex::sandbox
