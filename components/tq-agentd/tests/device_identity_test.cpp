#include "tq_agentd/device_identity.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tq_core/log.hpp"
#include "tq_core/uuid.hpp"

namespace tq_agentd::device_identity {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWarning = "device-id file is corrupt; minting a new device identity";
const std::string kId = "0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6";

class DeviceIdentityTest : public ::testing::Test {
 protected:
  DeviceIdentityTest()
      : root_(fs::temp_directory_path() /
              ("tq-device-id-" + tq_core::fmt_uuid_hyphenated(tq_core::new_uuid_v7()))),
        data_(root_ / "data" / "tolvenar" / "orlune") {}
  ~DeviceIdentityTest() override { fs::remove_all(root_); }

  fs::path file() const { return data_ / "device-id"; }

  void write(std::string_view content) {
    fs::create_directories(data_);
    std::ofstream(file(), std::ios::binary).write(content.data(), std::ssize(content));
  }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path root_;
  fs::path data_;
  tq_core::log::ScopedCapture log_;
};

TEST_F(DeviceIdentityTest, FirstRunWritesTheIdentityAndLaterRunsReadIt) {
  auto first = load_or_create(data_);  // the data folder does not exist yet
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->uuid().version(), 7u);

  const std::string text = read();
  EXPECT_EQ(text, first->to_string());
  EXPECT_EQ(text.size(), 36u);
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(data_).permissions(), fs::perms::owner_all);

  auto second = load_or_create(data_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(log_->count(kWarning), 0u);
  EXPECT_EQ(fs::directory_iterator(data_)->path(), file());  // no temporary file left behind
}

TEST_F(DeviceIdentityTest, AcceptedTextFormsReadBackAndTheFileStaysAsItIs) {
  const std::vector<std::string> texts = {
      kId + "\n",
      kId + "\r\n",
      "  \t" + kId + "  ",
      "\xc2\xa0" + kId + "\xe3\x80\x80",  // no-break and ideographic spaces
      "0190C3A2-7B1E-7C3D-8E4F-A1B2C3D4E5F6",
      "{" + kId + "}",
      "0190c3a27b1e7c3d8e4fa1b2c3d4e5f6",
  };
  for (const auto& text : texts) {
    write(text);
    auto id = load_or_create(data_);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), kId) << text;
    EXPECT_EQ(read(), text);
  }
  EXPECT_EQ(log_->count(kWarning), 0u);
}

TEST_F(DeviceIdentityTest, ContentThatIsNotAnIdentityIsReplacedWithOneWarning) {
  const std::vector<std::string> texts = {
      "",
      "laptop-of-anna",
      "\xef\xbb\xbf" + kId,        // byte-order mark
      std::string("\0\0\0\0", 4),  // zeros left by a crash
      kId.substr(0, 35),           // cut short
  };
  for (const auto& text : texts) {
    log_->clear();
    write(text);
    auto id = load_or_create(data_);
    ASSERT_TRUE(id) << text;
    EXPECT_NE(id->to_string(), kId);
    EXPECT_EQ(read(), id->to_string());
    const auto warnings = log_->with_message(kWarning);
    ASSERT_EQ(warnings.size(), 1u) << text;
    EXPECT_EQ(warnings[0].level, tq_core::log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "tq_agentd::device_identity");
    EXPECT_EQ(warnings[0].field("path"), file().string());
  }
}

TEST_F(DeviceIdentityTest, FileSystemFailuresAreErrorsAndReplaceNothing) {
  // A device-id that cannot be read is kept: the device may well have an identity in it.
  fs::create_directories(file());
  auto unreadable = load_or_create(data_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, std::errc::is_a_directory);
  EXPECT_TRUE(unreadable.error().to_string().starts_with("could not read " + file().string()));
  EXPECT_TRUE(fs::is_directory(file()));
  fs::remove(file());

  // So is one that is not a file at all; a FIFO nobody writes to must not hold up the start.
  fs::create_directories(data_);
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto fifo = load_or_create(data_);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().to_string(), "could not read " + file().string() + ": not a regular file");
  EXPECT_TRUE(fs::is_fifo(file()));
  fs::remove(file());

  // Bytes that are not UTF-8 are a read failure too, and the file stays as it was.
  write(kId + "\xff");
  auto not_text = load_or_create(data_);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().code, std::errc::illegal_byte_sequence);
  EXPECT_EQ(read(), kId + "\xff");

  // The data folder cannot be made where a file stands.
  const fs::path blocked = root_ / "plain-file";
  std::ofstream(blocked).put('x');
  auto unwritable = load_or_create(blocked / "orlune");
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().to_string().starts_with("could not create"))
      << unwritable.error().to_string();
  EXPECT_EQ(log_->count(kWarning), 0u);
}

}  // namespace
}  // namespace tq_agentd::device_identity
