/*
 * Tests the file layer. They check how open modes are named as text, how TFileHandle turns a mode
 * into open flags, permissions and dispositions, and how TFile reads, seeks and reports failures.
 * Each TFileTest case gets its own TTempDir, so paths built from Dir do not clash between cases.
 * TFileHandle is checked directly through fcntl and fstat on its descriptor, and TFile through its
 * exceptions and their message text. One last case compares CurrentWorkingDirectory with
 * std::filesystem.
 */
#include "util/system/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/system/cwd.h"
#include "util/system/testing/temp_dir.h"

// Names come out in the order of the naming table, not the order of the expression:
// WrOnly|ForAppend|OpenAlways prints as WrOnly|OpenAlways|ForAppend. A combined name takes in the
// bits it covers, so AWUser|AWGroup prints as AW. A bit with no name prints as eight hex digits,
// and a mode of zero prints as "0".
TEST(OpenModeToTextTest, NamesBitsInTableOrder) {
    struct TCase {
        EOpenMode Mode;
        const char* Text;
    };
    const TCase cases[] = {
        {RdOnly | Seq, "RdOnly|Seq"},
        {RdWr | CreateAlways | ARW, "RdWr|CreateAlways|ARW"},
        {0, "0"},
        {RdOnly | (1u << 15), "RdOnly|0x00008000"},
        {1u << 15, "0x00008000"},
        {WrOnly | ForAppend | OpenAlways, "WrOnly|OpenAlways|ForAppend"},
        {CreateNew | Transient | CloseOnExec, "CreateNew|Transient|CloseOnExec"},
        {AX | AR | AW, "AX|ARW"},
        {AX | AR, "AX|AR"},
        {AWUser | AWGroup | AXUser, "AW|AXUser"},
        {ARUser | AWUser | AROther, "AROther|AWUser|ARUser"},
        {Temp | Direct | DirectAligned | Sync | NoReuse | NoReadAhead, "Temp|Sync|Direct|DirectAligned|NoReuse|NoReadAhead"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(OpenModeToText(c.Mode), c.Text) << c.Mode;
    }
}

class TFileTest: public ::testing::Test {
protected:
    TTempDir Dir;
};

// The umask is set to 0 around the constructor only, so the permission bits that fstat reports are
// exactly those the mode asked for. Example: AR|AWUser gives 0644. The old mask is put back at
// once so later cases and other tests are not affected.
TEST_F(TFileTest, FlagsAndPermissionsReachTheSystem) {
    struct TCase {
        EOpenMode Mode;
        int AccessFlags;
        bool Append;
        mode_t Permissions;
    };
    const TCase cases[] = {
        {WrOnly | ForAppend | OpenAlways, O_WRONLY, true, 0664},
        {RdWr | CreateAlways | AR | AWUser, O_RDWR, false, 0644},
        {CreateNew, O_RDWR, false, 0664},  // no access bits: read and write; no permission bits: ARW
        {WrOnly | CreateAlways | AXUser | ARUser | AWUser, O_WRONLY, false, 0700},
    };
    int index = 0;
    for (const TCase& c : cases) {
        const std::string path = Dir.Path(std::string("f").append(std::to_string(index++)));
        const mode_t oldMask = ::umask(0);
        TFileHandle handle(TString(path.c_str()), c.Mode);
        ::umask(oldMask);
        ASSERT_TRUE(handle.IsOpen()) << OpenModeToText(c.Mode) << ": " << errno;
        // F_GETFL returns the status flags of the open descriptor: O_ACCMODE picks out the
        // read/write access and O_APPEND shows whether ForAppend reached the system.
        const int flags = ::fcntl(handle.Fd(), F_GETFL);
        EXPECT_EQ(flags & O_ACCMODE, c.AccessFlags) << OpenModeToText(c.Mode);
        EXPECT_EQ((flags & O_APPEND) != 0, c.Append) << OpenModeToText(c.Mode);
        struct stat st;
        ASSERT_EQ(::fstat(handle.Fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.Permissions) << OpenModeToText(c.Mode);
    }
}

// Each temporary handle is closed at the end of its own statement, and errno is read right after
// the failed open, before any other call can change it. OpenAlways keeps the four bytes of "data",
// and TruncExisting then empties the file.
TEST_F(TFileTest, DispositionsDecideAboutExistingAndMissingFiles) {
    const std::string existing = Dir.Write("existing", "data");
    const std::string missing = Dir.Path("missing");
    auto size = [](const std::string& path) { return std::filesystem::file_size(path); };

    EXPECT_FALSE(TFileHandle(TString(missing.c_str()), RdOnly).IsOpen());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(TFileHandle(TString(existing.c_str()), RdWr | CreateNew).IsOpen());
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(TFileHandle(TString(existing.c_str()), RdWr | OpenAlways).IsOpen());
    EXPECT_EQ(size(existing), 4u);
    EXPECT_TRUE(TFileHandle(TString(existing.c_str()), RdWr | TruncExisting).IsOpen());
    EXPECT_EQ(size(existing), 0u);
    // CreateAlways creates the file when it is missing; the check is only that the file now exists
    // on disk.
    EXPECT_TRUE(TFileHandle(TString(missing.c_str()), WrOnly | CreateAlways).IsOpen());
    EXPECT_TRUE(std::filesystem::exists(missing));
}

TEST_F(TFileTest, ClosingTwiceDoesNothing) {
    TFileHandle handle(TString(Dir.Write("f", "x").c_str()), RdOnly);
    ASSERT_TRUE(handle.IsOpen());
    const int fd = handle.Fd();
    handle.Close();
    EXPECT_FALSE(handle.IsOpen());
    // fcntl on a closed descriptor returns -1, which shows Close really released the descriptor
    // and did not just mark the handle closed.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    // A second Close on a closed handle must return quietly, with no error and no abort.
    handle.Close();
}

// A Transient file loses its name as soon as it is opened, but the descriptor stays usable, as the
// three-byte write shows.
TEST_F(TFileTest, TransientFilesAreRemovedAtOnce) {
    const std::string path = Dir.Path("transient");
    TFileHandle handle(TString(path.c_str()), RdWr | CreateAlways | Transient);
    ASSERT_TRUE(handle.IsOpen());
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_EQ(::write(handle.Fd(), "abc", 3), 3);
}

TEST_F(TFileTest, AFailedTransientRemovalClosesTheDescriptorFirst) {
    // Removing a file from a folder without write permission fails only for
    // users other than root, so remove a path that is a folder instead.
    const std::string folder = Dir.Path("folder");
    std::filesystem::create_directory(folder);
    // open returns the lowest free descriptor number, so probe is the number the handle will get.
    // Getting the same number again afterwards proves the handle closed its descriptor before the
    // removal error left the constructor.
    const int probe = ::open("/dev/null", O_RDONLY);
    ::close(probe);
    try {
        // Opening the folder read-only succeeds; only removing it fails, and that failure comes
        // out as a filesystem_error naming the folder.
        TFileHandle handle(TString(folder.c_str()), RdOnly | Transient);
        FAIL() << "no exception";
    } catch (const std::filesystem::filesystem_error& err) {
        EXPECT_EQ(err.code().value(), EISDIR);
        EXPECT_EQ(err.path1(), folder);
    }
    // The descriptor the handle had is free again.
    const int next = ::open("/dev/null", O_RDONLY);
    EXPECT_EQ(next, probe);
    ::close(next);
}

// Both constructors, the C-string one and the TString one, must report ENOENT with their own
// location number. The tab in the file name must appear escaped as backslash-t in the message,
// followed by the mode's name and its hex value.
TEST_F(TFileTest, OpenFailureNamesFileAndMode) {
    const std::string missing = Dir.Path("no\tsuch");
    struct TCase {
        bool CString;
        int Line;
    };
    for (const TCase& c : {TCase{true, 921}, TCase{false, 930}}) {
        try {
            if (c.CString) {
                TFile file(missing.c_str(), RdOnly | Seq);
            } else {
                TFile file(TString(missing.c_str()), RdOnly | Seq);
            }
            FAIL() << "no exception";
        } catch (const TFileError& err) {
            EXPECT_EQ(err.Status(), ENOENT);
            const std::string expected = "(Error 2: No such file or directory) util/system/file:" +
                                         std::to_string(c.Line) + ": can't open \"" + Dir.Path("no\\tsuch") +
                                         "\" with mode RdOnly|Seq (0x00000028)";
            EXPECT_EQ(err.what(), expected);
        }
    }
}

TEST_F(TFileTest, ReadsAndSeeks) {
    TFile file(Dir.Write("data", "0123456789").c_str(), RdOnly);
    // The copy shares the same open file with the original: reading four bytes through file moves
    // copy's position to 4 as well.
    TFile copy = file;
    char buf[4];
    EXPECT_EQ(file.Read(buf, 4), 4u);
    EXPECT_EQ(copy.Position(), 4);
    EXPECT_EQ(file.Length(), 10);
    // SeekTo returns the new position; from 8, a four-byte read on the copy gets only the last two
    // bytes, and the next read at the end gets 0.
    EXPECT_EQ(file.SeekTo(8), 8);
    EXPECT_EQ(copy.Read(buf, 4), 2u);
    EXPECT_EQ(file.Read(buf, 4), 0u);
    // Closing through the copy closes the shared descriptor, so the later read through file fails
    // with EBADF. The message ends with the quoted path.
    copy.Close();
    try {
        file.Read(buf, 4);
        FAIL() << "no exception";
    } catch (const TFileError& err) {
        EXPECT_EQ(err.Status(), EBADF);
        EXPECT_TRUE(TStringBuf(err.what()).EndsWith("util/system/file:1031: can not read data from \"" +
                                                     Dir.Path("data") + "\""))
            << err.what();
    }
}

// ForAppend together with CreateNew or with TruncExisting ends the process. Each of the two is
// caught by a different check, so each expects different message text.
TEST(TFileDeathTest, AppendingWithATruncatingDispositionIsFatal) {
    EXPECT_DEATH(TFileHandle(TString("/nonexistent/x"), ForAppend | CreateNew), "oMode 259 makes no sense");
    EXPECT_DEATH(TFileHandle(TString("/nonexistent/x"), ForAppend | TruncExisting), "!IsStupidFlagCombination");
}

TEST(CurrentWorkingDirectoryTest, MatchesTheSystem) {
    EXPECT_EQ(CurrentWorkingDirectory(), TString(std::filesystem::current_path().string().c_str()));
}
