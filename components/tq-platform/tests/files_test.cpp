// The agent's own files: written private and whole, read without ever waiting on something that
// is not a file, and settings read only when nobody else could have written them.
#include "tq_platform/files.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tq_platform::files {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The widest default a process can have: modes below come from the code, not the umask.
    saved_umask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(saved_umask_);
    fs::remove_all(root_);
  }

  fs::path put(const std::string& name, std::string_view text, fs::perms mode) const {
    const fs::path path = root_ / name;
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
    return path;
  }
  fs::path fifo(const std::string& name) const {
    const fs::path path = root_ / name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  fs::path socket_file(const std::string& name) const {
    const fs::path path = root_ / name;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    return path;
  }
  static fs::perms mode_of(const fs::path& path) {
    return fs::symlink_status(path).permissions() & fs::perms::all;
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(root_), fs::directory_iterator()));
  }

  fs::path root_;
  mode_t saved_umask_ = 022;
};

constexpr fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;

TEST_F(Files, WrittenFilesAndFoldersAreTheUsersAloneAndReplaceWhatStoodThere) {
  const fs::path dir = root_ / "a" / "b";
  ASSERT_TRUE(create_private_folders(dir));
  EXPECT_EQ(mode_of(root_ / "a"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(dir), fs::perms::owner_all);

  // Whatever stands at the target (a file, a FIFO nobody reads, a link) is replaced whole.
  const fs::path target = dir / "device-id";
  for (const auto& plant : std::vector<std::function<void()>>{
           [] {},
           [&] { std::ofstream(target) << "old"; },
           [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0666), 0); },
           [&] { fs::create_symlink(root_ / "elsewhere", target); },
       }) {
    fs::remove(target);
    plant();
    ASSERT_TRUE(write_private_file(target, "new content"));
    EXPECT_EQ(read_regular_file(target).value(), "new content");
    EXPECT_EQ(mode_of(target), kPrivate);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
        << "no temporary file is left";
  }
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));

  // Content that is never committed leaves nothing behind, and the old file as it was.
  { ASSERT_TRUE(PendingFile::write(target, "abandoned")); }
  EXPECT_EQ(read_regular_file(target).value(), "new content");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  std::ofstream(root_ / "plain") << "x";
  const auto blocked = create_private_folders(root_ / "plain" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().path, root_ / "plain" / "sub");
}

TEST_F(Files, NothingWaitsOnAFifoOrRefusesToSayWhatStandsThere) {
  const fs::path missing = root_ / "missing";
  const fs::path regular = put("regular", "text", kPrivate);
  const fs::path pipe = fifo("fifo");
  const fs::path socket = socket_file("socket");
  const fs::path folder = root_ / "folder";
  fs::create_directory(folder);

  EXPECT_EQ(read_regular_file(missing).value(), std::nullopt);
  EXPECT_EQ(read_regular_file(root_ / "regular" / "below").value(), std::nullopt);
  EXPECT_EQ(read_regular_file(regular).value(), "text");
  struct Case {
    fs::path path;
    std::error_code code;
  };
  for (const auto& c : {Case{pipe, FileErrc::not_regular_file},
                        Case{socket, std::make_error_code(std::errc::no_such_device_or_address)},
                        Case{folder, std::make_error_code(std::errc::is_a_directory)}}) {
    const auto read = read_regular_file(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().code, c.code) << c.path;
    EXPECT_EQ(read.error().path, c.path);
    EXPECT_FALSE(ensure_private_file(c.path)) << c.path;
    EXPECT_FALSE(open_private_append(c.path)) << c.path;
  }
  EXPECT_EQ(read_regular_file(pipe).error().reason(), "not a regular file");

  // Files that another library fills, and files appended to, are made private when missing.
  ASSERT_TRUE(ensure_private_file(root_ / "tolvenar.db"));
  EXPECT_EQ(mode_of(root_ / "tolvenar.db"), kPrivate);
  EXPECT_EQ(read_regular_file(root_ / "tolvenar.db").value(), "");
  ASSERT_TRUE(ensure_private_file(regular));
  EXPECT_EQ(read_regular_file(regular).value(), "text") << "an existing file is left as it is";
  for (const char* line : {"one\n", "two\n"}) {
    auto log = open_private_append(root_ / "log");
    ASSERT_TRUE(log);
    std::fputs(line, log->get());
  }
  EXPECT_EQ(read_regular_file(root_ / "log").value(), "one\ntwo\n");
  EXPECT_EQ(mode_of(root_ / "log"), kPrivate);

  // A link at an appended file's place is not followed: what it points to stays as it was.
  fs::create_symlink(regular, root_ / "linked-log");
  const auto linked = open_private_append(root_ / "linked-log");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read_regular_file(regular).value(), "text");
}

// The strict-mode checks need files of another user: made with chown, so as root only.
class TrustedFile : public Files {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    Files::SetUp();
    fs::permissions(root_, fs::perms::owner_all | fs::perms::others_exec);
  }
  static void give_away(const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0) << path;
  }
  static constexpr uid_t kOther = 65534;
};

TEST_F(TrustedFile, ReadsOnlyWhatNobodyElseCouldHaveWritten) {
  const fs::path own = put("own.toml", "[odoo]", kPrivate);
  const fs::path readable =
      put("readable.toml", "[odoo]", kPrivate | fs::perms::group_read | fs::perms::others_read);
  const fs::path foreign = put("foreign.toml", "[odoo]", kPrivate);
  give_away(foreign);
  const fs::path group_writable = put("group.toml", "[odoo]", kPrivate | fs::perms::group_write);
  const fs::path world_writable = put("world.toml", "[odoo]", fs::perms::all);
  fs::create_symlink(own, root_ / "own-link.toml");
  fs::create_symlink(own, root_ / "foreign-link.toml");
  give_away(root_ / "foreign-link.toml");
  fs::create_symlink(foreign, root_ / "link-to-foreign.toml");
  fs::create_symlink(root_ / "foreign-link.toml", root_ / "chain.toml");
  fs::create_directory(root_ / "real-folder");
  fs::copy_file(own, root_ / "real-folder" / "config.toml");
  fs::create_directory_symlink(root_ / "real-folder", root_ / "foreign-folder-link");
  give_away(root_ / "foreign-folder-link");
  fs::create_directory_symlink("real-folder", root_ / "own-folder-link");

  struct Case {
    fs::path path;
    std::string refused;  // empty: read
  };
  const std::string link_note = "it is reached through the link ";
  const Case cases[] = {
      {own, ""},
      {readable, ""},
      {root_ / "own-link.toml", ""},
      {root_ / "own-folder-link" / "config.toml", ""},
      {root_ / "real-folder" / ".." / "own.toml", ""},
      {foreign, "it belongs to user 65534"},
      {group_writable, "its group can write to it (mode 0620)"},
      {world_writable, "other users can write to it (mode 0777)"},
      {root_ / "foreign-link.toml",
       link_note + (root_ / "foreign-link.toml").string() + ", which belongs to user 65534"},
      {root_ / "link-to-foreign.toml", "it belongs to user 65534"},
      {root_ / "chain.toml",
       link_note + (root_ / "foreign-link.toml").string() + ", which belongs to user 65534"},
      {root_ / "foreign-folder-link" / "config.toml",
       link_note + (root_ / "foreign-folder-link").string() + ", which belongs to user 65534"},
  };
  for (const auto& c : cases) {
    const auto read = read_trusted_file(c.path);
    if (c.refused.empty()) {
      ASSERT_TRUE(read) << c.path << ": " << read.error().reason();
      EXPECT_EQ(read->value_or("<none>"), "[odoo]") << c.path;
      continue;
    }
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().code, FileErrc::not_trusted) << c.path;
    EXPECT_EQ(read.error().detail, c.refused) << c.path;
    EXPECT_EQ(read.error().path, c.path);
  }

  EXPECT_EQ(read_trusted_file(root_ / "missing.toml").value(), std::nullopt);
  EXPECT_EQ(read_trusted_file(root_ / "own-folder-link" / "missing.toml").value(), std::nullopt);
  EXPECT_EQ(read_trusted_file(fifo("fifo.toml")).error().code, FileErrc::not_regular_file);
  fs::create_symlink("loop-b", root_ / "loop-a");
  fs::create_symlink("loop-a", root_ / "loop-b");
  EXPECT_EQ(read_trusted_file(root_ / "loop-a").error().code,
            std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

}  // namespace
}  // namespace tq_platform::files
