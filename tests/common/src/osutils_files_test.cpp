/*
 * Exercises the OS layer's path, system, process, file and directory helpers, along with CFile's
 * whole-buffer and line I/O, against a real filesystem and real child programs. The TempDir
 * fixture gives each test a fresh directory and removes it afterwards, and Path builds names
 * inside it. Tests that start a program by its bare name first chdir into that directory, where
 * the script or symlink lives. Anything that runs apart from the test, such as a started program
 * or a forked child, is polled with WaitFor instead of being read once.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/src/file.h"
#include "common/src/osutils.h"
#include "tests/support/waitfor.h"
#include "tests/support/process.h"

namespace {

// SetUp and TearDown run around every TEST_F, so no test sees files left by another; m_Dir is the
// directory MakeTempDir returned.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override { m_Dir = MakeTempDir(); }
    void TearDown() override { RemoveTree(m_Dir); }
    std::string Path(const std::string& name) const { return m_Dir + "/" + name; }
    std::string m_Dir;
};

// Copies each CString into a std::string and sorts the copies, so that comparisons do not depend
// on the order in which the OS layer lists entries.
std::vector<std::string> Sorted(const CVector<CString>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.Count(); i++) out.push_back(v[i].Ptr());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// The base name splits on both '/' and '\\': "C:\\a\\b" gives "b". Yet "/file" comes back whole,
// leading slash included, and a bare name has an empty directory.
TEST(OsPaths, BaseNameAndDirectory) {
    EXPECT_STREQ("file.txt", OS_GetBaseFileName("dir/sub/file.txt").Ptr());
    EXPECT_STREQ("b", OS_GetBaseFileName("C:\\a\\b").Ptr());
    EXPECT_STREQ("file", OS_GetBaseFileName("file").Ptr());
    EXPECT_STREQ("/file", OS_GetBaseFileName("/file").Ptr());
    EXPECT_STREQ("", OS_GetBaseFileName("").Ptr());
    EXPECT_STREQ("dir/sub", OS_GetFileDirectory("dir/sub/file.txt").Ptr());
    EXPECT_STREQ("", OS_GetFileDirectory("file").Ptr());
    // The first read gives "." before anything is set; the next check expects exactly the string
    // that was set.
    EXPECT_STREQ(".", OS_GetWorkingDirectory().Ptr());
    OS_SetWorkingDirectory("/srv/x");
    EXPECT_STREQ("/srv/x", OS_GetWorkingDirectory().Ptr());
}

// OS_Name and OS_SubName give an empty string for codes they do not know, such as 7 or 3. On this
// platform GetOS is 1, which names "Linux". The full name must be non-empty and contain no
// newline: Find returns -1 when nothing is found.
TEST(OsSystem, NamesAndInformation) {
    EXPECT_STREQ("Linux", OS_Name(1).Ptr());
    EXPECT_STREQ("Windows", OS_Name(0).Ptr());
    EXPECT_STREQ("", OS_Name(7).Ptr());
    EXPECT_STREQ("", OS_SubName(3).Ptr());
    EXPECT_EQ(1, GetOS());
    EXPECT_EQ(0, GetSubOS());
    EXPECT_EQ(0, OS_GetHardwareIDs().Count());
    CString full = OS_FullName();
    EXPECT_GT(full.Length(), 0);
    EXPECT_EQ(-1, full.Find("\n", 0));
}

// Only standard output is captured, so text sent to stderr yields "". The pipe turns 5000 NUL
// bytes from /dev/zero into 'x', which checks that longer output comes back whole.
TEST(OsProcess, RunProcessReturnsStandardOutputOnly) {
    EXPECT_STREQ("hi\n", OS_RunProcess("echo hi", true).Ptr());
    EXPECT_STREQ("", OS_RunProcess("echo oops >&2", true).Ptr());
    std::string big = OS_RunProcess("head -c 5000 /dev/zero | tr '\\0' x", true).Ptr();
    EXPECT_EQ(std::string(5000, 'x'), big);
}

// Both calls end in a debug assertion whose message names the source file and a line number.
TEST(OsProcessDeathTest, NonBlockingRunIsNotAvailable) {
    EXPECT_DEATH(OS_RunProcess("true", false), "Debug assert failed on line [0-9]+ of common/src/osutils_files.cpp");
    EXPECT_DEATH(OS_GetModuleHandle("x"), "common/src/osutils_files.cpp");
}

// The script prints "1a" only when its first argument is "-v#". That text is read as hex, so 0x1a
// gives 26. A missing file gives version 0, and a failed load returns null and fills in the error
// text.
TEST_F(TempDir, ExecutableVersionIsReadAsHex) {
    std::string script = Path("tool");
    WriteFile(script, "#!/bin/sh\n[ \"$1\" = \"-v#\" ] && echo 1a\n");
    chmod(script.c_str(), 0755);
    EXPECT_EQ(26, OS_GetExecutableVersion(script.c_str()));
    EXPECT_EQ(26, OS_GetFileVersion(script.c_str()));
    EXPECT_EQ(0, OS_GetExecutableVersion(Path("missing").c_str()));
    EXPECT_EQ(0, OS_GetModuleVersion(Path("missing.so").c_str()));
    CString error;
    EXPECT_EQ(nullptr, OS_LoadModule(Path("missing.so").c_str(), &error));
    EXPECT_GT(error.Length(), 0);
}

// The script writes its first two arguments into the file named by its third, so the file shows
// that all three words were passed through.
TEST_F(TempDir, CreateProcessStartsAProgramWithItsArguments) {
    std::string script = Path("touch.sh");
    WriteFile(script, "#!/bin/sh\necho \"$1 $2\" > \"$3\"\n");
    chmod(script.c_str(), 0755);
    // The program is named as "touch.sh" with no directory, so the working directory must be the
    // temp directory.
    ASSERT_EQ(0, chdir(m_Dir.c_str()));
    std::string out = Path("out.txt");
    EXPECT_TRUE(OS_CreateProcess(("touch.sh a b " + out).c_str()));
    // The script writes its line in one go; wait for the whole line.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(out) == "a b\n"; })) << ReadFile(out);
}

// Threads of the OS layer block SIGINT, SIGTERM and SIGCHLD; a program they
// start must not inherit that mask, or it could never be interrupted. cp
// (not a shell, which resets its mask) copies its own status out.
TEST_F(TempDir, ProgramStartedFromAWorkerThreadHasNoSignalsBlocked) {
    // The symlink lets the bare name "cp" run from the temp directory. /proc/self, opened by cp,
    // is cp's own status, so it shows the mask cp was started with.
    ASSERT_EQ(0, symlink("/bin/cp", Path("cp").c_str()));
    ASSERT_EQ(0, chdir(m_Dir.c_str()));
    std::string out = Path("status.txt");
    std::string cmd = "cp /proc/self/status " + out;
    // cmd lives on this stack, and OS_JoinThread waits for the thread before the test goes on, so
    // the pointer passed in stays valid.
    HThread t = OS_CreateThread(
        [](void* p) { ASSERT_TRUE(OS_CreateProcess(static_cast<std::string*>(p)->c_str())); }, &cmd,
        OS_THREAD_PRIORITY_NORMAL);
    OS_JoinThread(t);
    // SigCgt follows SigBlk: once it is there, the line is complete.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find("SigCgt") != std::string::npos; }));
    std::string status = ReadFile(out);
    size_t at = status.find("SigBlk:");
    ASSERT_NE(std::string::npos, at);
    // "SigBlk:" is 7 characters long; stoull skips the whitespace after it and reads the hex mask.
    // Signal n is bit n-1, so SIGINT (2) is the mask value 2.
    unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
        EXPECT_EQ(0ull, blocked & (1ull << (signo - 1))) << strsignal(signo);
    }
}

// EXPECT_EXIT runs this block in a child process, and the process it starts shares that child's
// stderr, which is where the matcher finds the message. wait reaps the started process, and the
// block exits 0 only if that process was killed by a signal.
TEST_F(TempDir, CreateProcessWithNineWordsStopsTheChild) {
    ASSERT_EQ(0, chdir(m_Dir.c_str()));
    // The child reports the assertion; the parent only sees a started child.
    EXPECT_EXIT(
        {
            bool started = OS_CreateProcess("p 1 2 3 4 5 6 7 8");
            int status = 0;
            wait(&status);
            _exit(started && WIFSIGNALED(status) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "OS_CreateProcess: 9 words, at most 8");
}

// Moving onto an existing file replaces it. Once "a" is gone, moving, deleting or copying it
// fails. Directory creation fails when the parent is missing, and a directory that still holds a
// file cannot be deleted.
TEST_F(TempDir, FilesAreCreatedMovedCopiedAndDeleted) {
    std::string a = Path("a"), b = Path("b"), c = Path("c");
    EXPECT_FALSE(OS_FileExists(a.c_str()));
    WriteFile(a, "data");
    EXPECT_TRUE(OS_FileExists(a.c_str()));
    EXPECT_TRUE(OS_CopyFile(a.c_str(), b.c_str()));
    EXPECT_EQ("data", ReadFile(b));
    WriteFile(c, "old");
    EXPECT_TRUE(OS_MoveFile(a.c_str(), c.c_str()));  // replaces the target
    EXPECT_EQ("data", ReadFile(c));
    EXPECT_FALSE(OS_FileExists(a.c_str()));
    EXPECT_FALSE(OS_MoveFile(a.c_str(), b.c_str()));
    EXPECT_TRUE(OS_DeleteFile(b.c_str()));
    EXPECT_FALSE(OS_DeleteFile(b.c_str()));
    EXPECT_FALSE(OS_CopyFile(a.c_str(), b.c_str()));

    std::string d = Path("d");
    EXPECT_FALSE(OS_DirExists(d.c_str()));
    EXPECT_TRUE(OS_CreateDirectory(d.c_str()));
    EXPECT_TRUE(OS_DirExists(d.c_str()));
    EXPECT_FALSE(OS_CreateDirectory(Path("x/y").c_str()));
    WriteFile(d + "/f", "");
    EXPECT_FALSE(OS_DeleteDirectory(d.c_str()));
    EXPECT_TRUE(OS_DeleteFile((d + "/f").c_str()));
    EXPECT_TRUE(OS_DeleteDirectory(d.c_str()));
}

// One vector is reused across calls, and each result holds only that call's names, so every call
// replaces the list rather than appending to it. The recursive directory order is checked without
// sorting: nested directories come before their parent. After the failed call the list is empty,
// although it held three names before.
TEST_F(TempDir, EnumerateListsFilesAndDirectoriesRelativeToTheRoot) {
    WriteFile(Path("a"), "");
    WriteFile(Path("b"), "");
    OS_CreateDirectory(Path("s").c_str());
    WriteFile(Path("s/c"), "");
    CVector<CString> files;
    EXPECT_TRUE(OS_EnumerateFiles(m_Dir.c_str(), &files, false));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Sorted(files));
    EXPECT_TRUE(OS_EnumerateFiles(m_Dir.c_str(), &files, true));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "s/c"}), Sorted(files));
    CVector<CString> dirs;
    EXPECT_TRUE(OS_EnumerateDirectories(m_Dir.c_str(), &dirs, false));
    EXPECT_EQ((std::vector<std::string>{"s"}), Sorted(dirs));
    OS_CreateDirectory(Path("s/t").c_str());
    EXPECT_TRUE(OS_EnumerateDirectories(m_Dir.c_str(), &dirs, true));
    ASSERT_EQ(2, dirs.Count());
    EXPECT_STREQ("s/t", dirs[0].Ptr());  // contents before their directory
    EXPECT_STREQ("s", dirs[1].Ptr());
    EXPECT_FALSE(OS_EnumerateFiles(Path("none").c_str(), &files, false));
    EXPECT_EQ(0, files.Count());
}

// The NUL inside "x\0y" survives both Write and Append, giving six bytes.
TEST_F(TempDir, FileReadsWholeBuffersAndLines) {
    std::string f = Path("f");
    CBuffer buf;
    buf.WriteData("x\0y", 3);
    EXPECT_TRUE(CFile::Write(f.c_str(), buf));
    EXPECT_TRUE(CFile::Append(f.c_str(), buf));
    CBuffer back;
    EXPECT_TRUE(CFile::Read(f.c_str(), back));
    ASSERT_EQ(6, back.Length());
    EXPECT_EQ(0, memcmp(back.Data(), "x\0yx\0y", 6));

    WriteFile(f, "");
    for (int i = 0; i < 3000; i++) {  // would run out of descriptors if any leaked
        ASSERT_TRUE(CFile::Read(f.c_str(), back));
        ASSERT_EQ(0, back.Length());
    }
    EXPECT_FALSE(CFile::Read(Path("missing").c_str(), back));

    // "\r\n" and "\n" both end a line, the empty line is kept, and the unterminated "last" is kept
    // too, for 4 lines.
    WriteFile(f, "one\r\ntwo\n\nlast");
    CVector<CString> lines;
    EXPECT_TRUE(CFile::Read(f.c_str(), lines));
    ASSERT_EQ(4, lines.Count());
    EXPECT_STREQ("one", lines[0].Ptr());
    EXPECT_STREQ("", lines[2].Ptr());
    EXPECT_STREQ("last", lines[3].Ptr());

    // A 2500-character line comes back as 1999 plus 501 characters (1999 + 501 = 2500). The final
    // newline adds no empty third line.
    WriteFile(f, std::string(2500, 'z') + "\n");
    EXPECT_TRUE(CFile::Read(f.c_str(), lines));
    ASSERT_EQ(2, lines.Count());
    EXPECT_EQ(1999, lines[0].Length());
    EXPECT_EQ(501, lines[1].Length());

    // Writing lines ends each one with "\n", and appending a CString does the same for "tail".
    EXPECT_TRUE(CFile::Write(f.c_str(), lines));
    EXPECT_TRUE(CFile::Append(f.c_str(), CString("tail")));
    EXPECT_EQ(std::string(1999, 'z') + "\n" + std::string(501, 'z') + "\ntail\n", ReadFile(f));
    int mtime = 0;
    EXPECT_TRUE(CFile::GetLastModified(f.c_str(), mtime));
    EXPECT_LE(std::abs(static_cast<long>(mtime) - static_cast<long>(time(nullptr))), 5L);
    EXPECT_FALSE(CFile::GetLastModified(Path("missing").c_str(), mtime));
    EXPECT_FALSE(CFile::Write(Path("no/such").c_str(), lines));
}

// The PID suffix makes the command line unique to this run, and sleep still reads "30.PID" as
// about thirty seconds.
TEST_F(TempDir, FindProcessByCommandLineSkipsTheCaller) {
    // A child started as "/bin/sleep 30.PID" is found by its base name and
    // arguments (ours alone: other runs of this test may be sleeping too).
    std::string seconds = "30." + std::to_string(getpid());
    pid_t shell = fork();
    if (shell == 0) {
        execl("/bin/sleep", "/bin/sleep", seconds.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int found = -1;
    std::string line = "sleep " + seconds;
    // Polling covers the moment before execl, when the child still carries the test's own command
    // line.
    bool seen = WaitFor([&] { return (found = OS_FindProcessIDByCommandLine(line.c_str())) >= 0; });
    // The child is killed and reaped before the checks, so it never outlives the test even when a
    // check fails.
    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
    EXPECT_TRUE(seen);
    EXPECT_EQ(shell, found);
    EXPECT_EQ(-1, OS_FindProcessIDByCommandLine("no-such-program --flag"));
    // The test program's own command line never matches itself.
    std::string self = ReadFile("/proc/self/cmdline");
    // The command line is split by NULs, so its first field is argv[0]. When that has no '/',
    // rfind gives npos, and npos + 1 wraps to 0, keeping the whole name.
    std::string base = self.substr(0, self.find('\0'));
    base = base.substr(base.rfind('/') + 1);
    EXPECT_NE(getpid(), OS_FindProcessIDByCommandLine(base.c_str()));
}

// --- file status, descriptors, process figures --------------------------------

TEST_F(TempDir, StatFileReportsKindSizeTimesAndFollowsLinks) {
    WriteFile(Path("f"), "12345");
    WriteFile(Path("empty"), "");
    ASSERT_TRUE(OS_CreateDirectory(Path("d").c_str()));
    ASSERT_EQ(0, symlink(Path("f").c_str(), Path("link").c_str()));
    ASSERT_EQ(0, symlink(Path("gone").c_str(), Path("dangling").c_str()));
    // UTIME_OMIT leaves the access time alone, while the modification time is set to 12345 s and
    // 678 ns. The change time becomes the current time, which is why it must exceed 12345.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, Path("f").c_str(), times, 0));
    struct Case_t {
        const char* name;
        bool exists, regular, directory;
        int64_t size;  // -1: not checked
    } cases[] = {
        {"f", true, true, false, 5},    {"empty", true, true, false, 0}, {"d", true, false, true, -1},
        {"link", true, true, false, 5}, {"dangling", false, false, false, -1}, {"missing", false, false, false, -1},
    };
    for (const Case_t& c : cases) {
        SCOPED_TRACE(c.name);
        OSFileStatus_t status;
        // The -7 shows whether a failed stat writes into the struct at all. A dangling link counts
        // as missing because its target is followed.
        status.size = -7;
        ASSERT_EQ(c.exists, OS_StatFile(Path(c.name).c_str(), &status));
        if (!c.exists) {
            EXPECT_EQ(-7, status.size);  // untouched
            continue;
        }
        EXPECT_EQ(c.regular, status.bRegular);
        EXPECT_EQ(c.directory, status.bDirectory);
        if (c.size >= 0) {
            EXPECT_EQ(c.size, status.size);
        }
    }
    // The link reports its target: same identity and times.
    OSFileStatus_t file, link;
    ASSERT_TRUE(OS_StatFile(Path("f").c_str(), &file));
    ASSERT_TRUE(OS_StatFile(Path("link").c_str(), &link));
    EXPECT_EQ(12345, file.modified);
    EXPECT_EQ(678, file.modifiedNs);
    EXPECT_GT(file.changed, 12345);
    EXPECT_EQ(file.inode, link.inode);
    EXPECT_EQ(file.device, link.device);
    EXPECT_EQ(file.modified, link.modified);
    int time = 0;
    EXPECT_TRUE(CFile::GetLastModified(Path("link").c_str(), time));
    EXPECT_EQ(12345, time);
    EXPECT_FALSE(CFile::GetLastModified(Path("missing").c_str(), time));
}

TEST_F(TempDir, OpenDescriptorKeepsTheFileItOpened) {
    WriteFile(Path("f"), "contents");
    EXPECT_EQ(-1, OS_OpenFileRead(Path("missing").c_str()));
    int fd = OS_OpenFileRead(Path("f").c_str());
    ASSERT_GE(fd, 0);
    // The descriptor is opened close-on-exec, so started programs do not inherit it.
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    OSFileStatus_t before;
    ASSERT_TRUE(OS_StatOpenFile(fd, &before));
    // Replaced on the path: the descriptor still shows (and reads) the old file.
    WriteFile(Path("g"), "other, longer contents");
    // rename swaps a new file onto the path, while the open descriptor keeps the old inode with
    // its 8 bytes.
    ASSERT_EQ(0, rename(Path("g").c_str(), Path("f").c_str()));
    OSFileStatus_t opened, path;
    ASSERT_TRUE(OS_StatOpenFile(fd, &opened));
    ASSERT_TRUE(OS_StatFile(Path("f").c_str(), &path));
    EXPECT_TRUE(opened.bRegular);
    EXPECT_EQ(8, opened.size);
    EXPECT_EQ(before.inode, opened.inode);
    EXPECT_NE(path.inode, opened.inode);
    char buffer[16] = {};
    EXPECT_EQ(8, read(fd, buffer, sizeof buffer));
    EXPECT_STREQ("contents", buffer);
    OS_CloseFile(fd);
    EXPECT_FALSE(OS_StatOpenFile(fd, &opened));
    OS_CloseFile(-1);  // nothing to close: harmless
    // A directory opens too; its status says what it is.
    int dir = OS_OpenFileRead(m_Dir.c_str());
    ASSERT_GE(dir, 0);
    ASSERT_TRUE(OS_StatOpenFile(dir, &opened));
    EXPECT_TRUE(opened.bDirectory);
    EXPECT_FALSE(opened.bRegular);
    OS_CloseFile(dir);
}

// Five opens of /dev/null must add exactly five to the count, and closing them must bring it back.
TEST_F(TempDir, ProcessFiguresFollowOpenFilesAndTouchedMemory) {
    int64_t files = OS_GetOpenFileCount();
    ASSERT_GT(files, 2);  // standard input, output and error at least
    int fds[5];
    for (int& fd : fds) fd = OS_OpenFileRead("/dev/null");
    EXPECT_EQ(files + 5, OS_GetOpenFileCount());
    for (int fd : fds) OS_CloseFile(fd);
    EXPECT_EQ(files, OS_GetOpenFileCount());

    int64_t resident = OS_GetResidentBytes();
    ASSERT_GT(resident, 0);
    // 32 << 20 is 33554432 bytes. Filling them with 1 makes the pages resident, and only half of
    // that growth is required, which leaves room for variation.
    const size_t touched = 32u << 20;
    std::vector<char> block(touched, 1);  // written, so resident
    EXPECT_GE(OS_GetResidentBytes(), resident + static_cast<int64_t>(touched) / 2);
    EXPECT_EQ(1, block[touched - 1]);
}
