// The append-only file on this system: what each way of opening takes and refuses, the lock
// between two opens, writes at the end, cutting, and the reasons a failure is told with.

#include <quorvane/platform/append_file.h>
#include <quorvane/testing/test_files.h>
#if defined(_WIN32)
#include <quorvane/platform/windows_error.h>

#include <winerror.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using Quorvane::Platform::AppendFile;
using Quorvane::Platform::Written;

std::string contentOf(const std::filesystem::path& file) {
    const auto bytes = Quorvane::Testing::readFile(file);
    return {bytes.begin(), bytes.end()};
}

class AppendFileTest : public testing::Test {
  protected:
    Quorvane::Testing::ScratchFolder folder;
    std::filesystem::path file = folder / "file.jsonl";
};

TEST_F(AppendFileTest, CreateNewMakesAFileAndNeverTakesAnExistingOne) {
    std::error_code failure;
    {
        AppendFile created = AppendFile::createNew(file, failure);
        ASSERT_FALSE(failure) << failure.message();
        ASSERT_TRUE(created.isOpen());
        const Written written = created.writeAll("first\n");
        EXPECT_EQ(written.count, 6u);
        EXPECT_FALSE(written.failure);
    }
    const AppendFile again = AppendFile::createNew(file, failure);
    EXPECT_FALSE(again.isOpen());
    EXPECT_EQ(failure, std::errc::file_exists);
    EXPECT_EQ(contentOf(file), "first\n");
}

TEST_F(AppendFileTest, OpenForAppendWritesAtTheEndAndReadsFromTheStart) {
    std::ofstream(file, std::ios::binary) << "one\n";
    std::error_code failure;
    AppendFile first = AppendFile::openForAppend(file, failure);
    ASSERT_FALSE(failure) << failure.message();
    AppendFile second = AppendFile::openForAppend(file, failure);
    ASSERT_FALSE(failure) << failure.message();
    EXPECT_FALSE(first.writeAll("two\n").failure);
    // The other open's end moved: its write still lands after it.
    EXPECT_FALSE(second.writeAll("three\n").failure);
    std::string text;
    EXPECT_FALSE(first.readAll(text));
    EXPECT_EQ(text, "one\ntwo\nthree\n");
    EXPECT_FALSE(first.flush());
}

TEST_F(AppendFileTest, OpenForAppendMakesAMissingFile) {
    std::error_code failure;
    AppendFile opened = AppendFile::openForAppend(file, failure);
    ASSERT_FALSE(failure) << failure.message();
    std::string text;
    EXPECT_FALSE(opened.readAll(text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(AppendFileTest, TheLockIsRefusedToASecondOpenUntilTheFirstCloses) {
    std::error_code failure;
    AppendFile first = AppendFile::openForAppend(file, failure);
    AppendFile second = AppendFile::openForAppend(file, failure);
    ASSERT_TRUE(first.isOpen());
    ASSERT_TRUE(second.isOpen());
    EXPECT_FALSE(first.tryLock());
    EXPECT_EQ(second.tryLock(), std::errc::resource_unavailable_try_again);
    // Readers are not held up by the lock.
    EXPECT_FALSE(first.writeAll("record\n").failure);
    std::string text;
    EXPECT_FALSE(Quorvane::Platform::readFile(file, text));
    EXPECT_EQ(text, "record\n");
    first.close();
    EXPECT_FALSE(second.tryLock());
}

TEST_F(AppendFileTest, TruncateCutsTheFile) {
    std::error_code failure;
    AppendFile created = AppendFile::createNew(file, failure);
    ASSERT_FALSE(failure);
    ASSERT_EQ(created.writeAll("whole\ncut of").count, 12u);
    EXPECT_FALSE(created.truncate(6));
    created.close();
    EXPECT_EQ(contentOf(file), "whole\n");
}

TEST_F(AppendFileTest, IsNamedByTellsARenamedOrDeletedFile) {
    std::error_code failure;
    AppendFile opened = AppendFile::openForAppend(file, failure);
    ASSERT_FALSE(failure);
    EXPECT_TRUE(opened.isNamedBy(file));
    EXPECT_FALSE(opened.isNamedBy(folder / "other.jsonl"));
    std::ofstream(folder / "other.jsonl", std::ios::binary) << "another file\n";
    EXPECT_FALSE(opened.isNamedBy(folder / "other.jsonl"));
#if !defined(_WIN32) // Windows renames no file that is open without sharing its deletion
    std::filesystem::rename(file, folder / "moved.jsonl");
    EXPECT_FALSE(opened.isNamedBy(file));
    EXPECT_TRUE(opened.isNamedBy(folder / "moved.jsonl"));
#endif
}

TEST_F(AppendFileTest, OpenCharacterDeviceTakesTheNullDeviceAndRefusesAFile) {
#if defined(_WIN32)
    const std::filesystem::path null = "NUL";
#else
    const std::filesystem::path null = "/dev/null";
#endif
    std::error_code failure;
    AppendFile device = AppendFile::openCharacterDevice(null, failure);
    ASSERT_FALSE(failure) << failure.message();
    EXPECT_EQ(device.writeAll("gone\n").count, 5u);

    std::ofstream(file, std::ios::binary) << "a file\n";
    const AppendFile refused = AppendFile::openCharacterDevice(file, failure);
    EXPECT_FALSE(refused.isOpen());
    EXPECT_EQ(failure, std::errc::file_exists);
#if !defined(_WIN32)
    std::filesystem::create_symlink(null, folder / "link");
    const AppendFile linked = AppendFile::openCharacterDevice(folder / "link", failure);
    EXPECT_FALSE(linked.isOpen());
    EXPECT_EQ(failure, std::errc::too_many_symbolic_link_levels);
#endif
    EXPECT_EQ(contentOf(file), "a file\n");
}

// Failures to open carry the portable reason, whatever the system: the messages read alike.
struct Unopenable {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path& folder)> where;
    std::errc reason;
};

void PrintTo(const Unopenable& unopenable, std::ostream* out) { *out << unopenable.name; }

#if defined(_WIN32)
constexpr std::errc FolderReason = std::errc::permission_denied; // a folder is not opened as a file at all
#else
constexpr std::errc FolderReason = std::errc::is_a_directory;
#endif

class Unopenables : public AppendFileTest, public testing::WithParamInterface<Unopenable> {};

TEST_P(Unopenables, TellThePortableReason) {
    const std::filesystem::path where = GetParam().where(folder.path());
    std::error_code failure;
    EXPECT_FALSE(AppendFile::openForAppend(where, failure).isOpen());
    EXPECT_EQ(failure, GetParam().reason) << failure.message();
    EXPECT_EQ(Quorvane::Platform::portableReason(failure), std::make_error_code(GetParam().reason).message());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Unopenables,
    testing::Values(Unopenable{"InAMissingFolder", [](const auto& folder) { return folder / "none" / "file"; },
                               std::errc::no_such_file_or_directory},
                    Unopenable{"AFolder", [](const auto& folder) { return folder; }, FolderReason}),
    [](const testing::TestParamInfo<Unopenable>& info) { return std::string(info.param.name); });

TEST_F(AppendFileTest, ReadFileOfAMissingFileTellsWhy) {
    std::string text;
    EXPECT_EQ(Quorvane::Platform::readFile(folder / "none.jsonl", text), std::errc::no_such_file_or_directory);
}

#if defined(_WIN32)
// The system's codes that have a portable name are told by it: a full disk reads as one, not as
// the C runtime's "Invalid argument" under Wine.
struct WindowsCode {
    const char* name;
    std::uint32_t code;
    std::errc reason;
};

void PrintTo(const WindowsCode& code, std::ostream* out) { *out << code.name; }

class WindowsCodes : public testing::TestWithParam<WindowsCode> {};

TEST_P(WindowsCodes, AreToldByTheirPortableReason) {
    const std::error_code told = Quorvane::Platform::windowsError(GetParam().code);
    EXPECT_EQ(told, GetParam().reason);
    EXPECT_EQ(Quorvane::Platform::portableReason(told), std::make_error_code(GetParam().reason).message());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, WindowsCodes,
    testing::Values(WindowsCode{"DiskFull", ERROR_DISK_FULL, std::errc::no_space_on_device},
                    WindowsCode{"HandleDiskFull", ERROR_HANDLE_DISK_FULL, std::errc::no_space_on_device},
                    WindowsCode{"FileNotFound", ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
                    WindowsCode{"PathNotFound", ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
                    WindowsCode{"AccessDenied", ERROR_ACCESS_DENIED, std::errc::permission_denied},
                    WindowsCode{"FileExists", ERROR_FILE_EXISTS, std::errc::file_exists},
                    WindowsCode{"LockViolation", ERROR_LOCK_VIOLATION, std::errc::resource_unavailable_try_again}),
    [](const testing::TestParamInfo<WindowsCode>& info) { return std::string(info.param.name); });

TEST(WindowsCodesWithoutAPortableName, KeepTheSystemsOwnReason) {
    const std::error_code told = Quorvane::Platform::windowsError(ERROR_INVALID_FUNCTION);
    EXPECT_EQ(told.value(), static_cast<int>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(Quorvane::Platform::portableReason(told), std::system_category().message(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(Quorvane::Platform::systemReason(told),
              std::system_category().message(ERROR_INVALID_FUNCTION) + " (error 1)");
}
#endif

} // namespace
