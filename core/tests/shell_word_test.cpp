// Paths as words of a shell command: each word, run through /bin/sh, gives back the path's
// own bytes; the chmod commands of the wallet's and trade.toml's notes, pasted into a shell,
// make the file private whatever its path holds.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "support/temp_folder.hpp"
#include "trade/config.hpp"
#include "trade/transaction.hpp"
#include "trade/wallet.hpp"

// Named, so the unity build keeps these apart from the other tests' helpers.
namespace shell_word_test {
namespace {

namespace fs = std::filesystem;
using velmora_core::shell_word;
using velmora_test::mode_of;

struct ShellRun {
  int status = -1;
  std::string out;
};

// `command` run by /bin/sh, as a pasted line is; its standard output.
ShellRun run_sh(const std::string& command) {
  ShellRun r;
  // "e": the pipe is close-on-exec in this process.
  FILE* p = ::popen(command.c_str(), "re");
  if (!p) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

TEST(ShellWord, QuotesWhereAShellWouldSplitOrExpand) {
  struct Case {
    std::string path, word;
  };
  const Case cases[] = {
      {"/home/u/.config/velmora/hot-wallet.json", "/home/u/.config/velmora/hot-wallet.json"},
      {"/srv/a_b+c,d:e@f%g/w.json", "/srv/a_b+c,d:e@f%g/w.json"},
      {"/srv/trading desk/.config/velmora/hot-wallet.json", "'/srv/trading desk/.config/velmora/hot-wallet.json'"},
      {"/home/o'brien/w.json", "'/home/o'\\''brien/w.json'"},
      {"'", "\\'"},
      {"''", "\\'\\'"},
      {"/tmp/$HOME/w", "'/tmp/$HOME/w'"},
      {"/tmp/`id`/w", "'/tmp/`id`/w'"},
      {"/tmp/$(id)", "'/tmp/$(id)'"},
      {"/tmp/*.json", "'/tmp/*.json'"},
      {"/tmp/[ab]?", "'/tmp/[ab]?'"},
      {"/tmp/a;b&c|d", "'/tmp/a;b&c|d'"},
      {"/tmp/\"q\"", "'/tmp/\"q\"'"},
      {"/tmp/back\\slash", "'/tmp/back\\slash'"},
      {"/tmp/!bang", "'/tmp/!bang'"},
      {"/tmp/{a,b}", "'/tmp/{a,b}'"},
      {"/tmp/#x", "'/tmp/#x'"},
      {"a=b", "'a=b'"},
      {"=ls", "'=ls'"},
      {"~/w.json", "'~/w.json'"},
      {"~", "'~'"},
      {"/tmp/~x", "'/tmp/~x'"},
      {"-w.json", "./-w.json"},
      {"-my wallet", "./'-my wallet'"},
      {"/tmp/caf\xC3\xA9", "'/tmp/caf\xC3\xA9'"},
      {"", "''"},
      // Bytes that are not text, and control characters, by their octal values.
      {"/tmp/caf\xE9.json", "'/tmp/caf'\"$(printf '\\351')\"'.json'"},
      {"\xFF", "\"$(printf '\\377')\""},
      {"/tmp/tab\there", "'/tmp/tab'\"$(printf '\\011')\"'here'"},
      {"/tmp/line\nbreak", "'/tmp/line\nbreak'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shell_word(c.path), c.word);
    // The shell gives back the path's bytes ("./" in front of a leading "-").
    const auto r = run_sh("printf '%s' " + c.word);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, (c.path.starts_with("-") ? "./" : "") + c.path);
  }
}

// The command after "run: " in a note.
std::string command_of(const std::string& note) {
  const auto at = note.rfind("; run: ");
  return at == std::string::npos ? std::string() : note.substr(at + 7);
}

void write_mode(const fs::path& p, const std::string& text, mode_t mode) {
  velmora_test::write_text(p, text);
  ::chmod(p.c_str(), mode);
}

// Changes the working folder for the life of the object.
class InFolder {
 public:
  explicit InFolder(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~InFolder() { fs::current_path(old_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path old_;
};

// Folder names a shell would split, expand or take for an option.
const std::vector<std::string> kAwkwardFolders = {
    "trading desk", "o'brien's keys", "$HOME and `id`", "*", "-rf", "~user", "caf\xE9", "tab\there",
};

TEST(ShellWord, TheWalletsChmodCommandWorksWhenPasted) {
  velmora_test::TempFolder tmp;
  auto key = velmora_core::trade::Keypair::generate();
  ASSERT_TRUE(key);
  std::string text = "[";
  for (auto b : key->secret_bytes()) text += (text.size() > 1 ? "," : "") + std::to_string(b);
  text += "]";
  for (const auto& name : kAwkwardFolders) {
    SCOPED_TRACE(name);
    const auto folder = tmp.path() / name;
    fs::create_directories(folder);
    const auto file = folder / "hot wallet's $1.json";
    write_mode(file, text, 0644);
    auto loaded = velmora_core::trade::wallet::load(file);
    ASSERT_FALSE(loaded);
    const std::string command = command_of(loaded.error().message());
    ASSERT_TRUE(command.starts_with("chmod 600 ")) << loaded.error().message();
    const auto r = run_sh(command);
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(mode_of(file), 0600u) << command;
    EXPECT_TRUE(velmora_core::trade::wallet::load(file)) << command;
  }
  // A path relative to the working folder, starting with "-": the command names the file that
  // was read, so it works wherever it is pasted.
  InFolder here(tmp.path());
  const fs::path relative = "-hot wallet.json";
  write_mode(tmp.path() / relative, text, 0640);
  auto loaded = velmora_core::trade::wallet::load(relative);
  ASSERT_FALSE(loaded);
  const std::string command = command_of(loaded.error().message());
  EXPECT_EQ(command, "chmod 600 " + shell_word((tmp.path() / relative).native()));
  EXPECT_EQ(run_sh("cd / && " + command).status, 0);
  EXPECT_EQ(mode_of(tmp.path() / relative), 0600u);
}

TEST(ShellWord, TheSettingsChmodCommandWorksWhenPasted) {
  namespace cfg = velmora_core::trade::config;
  velmora_test::TempFolder tmp;
  for (const auto& name : kAwkwardFolders) {
    SCOPED_TRACE(name);
    const auto home = tmp.path() / name;
    cfg::TradeConfigSources src;
    src.config_dir = home / ".config" / "velmora";
    src.legacy_config_dir = home / ".config" / "ostrell";
    src.settings_path = src.config_dir / "trade.toml";
    src.home = home;
    fs::create_directories(src.config_dir);
    write_mode(src.settings_path, "jupiter_api_key = \"k-1\"\n", 0644);
    auto loaded = cfg::TradeConfig::load(src);
    ASSERT_EQ(loaded.notes.size(), 1u);
    // The path the note names is the one shown everywhere; the command's is the shell's.
    EXPECT_TRUE(loaded.notes[0].starts_with(cfg::path_text(src.settings_path) + " holds your Jupiter API key"))
        << loaded.notes[0];
    const std::string command = command_of(loaded.notes[0]);
    EXPECT_EQ(command, "chmod 600 " + shell_word(src.settings_path.native()));
    EXPECT_EQ(run_sh(command).status, 0) << command;
    EXPECT_EQ(mode_of(src.settings_path), 0600u) << command;
    EXPECT_TRUE(cfg::TradeConfig::load(src).notes.empty());
  }
}

}  // namespace
}  // namespace shell_word_test
