// The web server's file cache: kept contents are served while the path's
// stat shows the same file, and read anew the moment it does not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/src/network/filecache.h"
#include "tests/support/process.h"

namespace {

class FileCacheTest : public ::testing::Test {
protected:
    void SetUp() override { dir = MakeTempDir(); }
    void TearDown() override { RemoveTree(dir); }
    // Writes a file whose time lies long back (0 ns .. 999 ns past 12345 s).
    void WriteOld(const std::string& path, const std::string& text, long ns = 0) {
        WriteFile(path, text);
        struct timespec times[2] = {{0, UTIME_OMIT}, {12345, ns}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    }
    // Reads path through the cache with its current stat; "" when it fails.
    std::string Read(const std::string& path, OSFileStatus_t* pInfo = nullptr) {
        OSFileStatus_t info;
        if (pInfo == nullptr) {
            if (!OS_StatFile(path.c_str(), &info)) return "";
            pInfo = &info;
        }
        CBuffer content;
        content.WriteData("old content", 11);
        if (!cache.Read(path.c_str(), *pInfo, &content)) return "";
        return std::string(static_cast<const char*>(content.Data()), static_cast<size_t>(content.Length()));
    }

    std::string dir;
    CFileCache cache;
};

TEST_F(FileCacheTest, KeptContentsAreServedWhileTheStatIsTheSame) {
    std::string path = dir + "/a.txt";
    WriteOld(path, "first");
    OSFileStatus_t info;
    ASSERT_TRUE(OS_StatFile(path.c_str(), &info));
    EXPECT_EQ("first", Read(path, &info));
    EXPECT_EQ(5u, cache.GetHeldBytes());
    // Gone from the disk, yet the same stat is served from memory: no read.
    unlink(path.c_str());
    EXPECT_EQ("first", Read(path, &info));
    EXPECT_EQ("", Read(path));
}

TEST_F(FileCacheTest, AnyChangeOfTheFileIsReadAnew) {
    std::string path = dir + "/b.txt";
    WriteOld(path, "one");
    EXPECT_EQ("one", Read(path));
    // Same size, a time one nanosecond later.
    WriteOld(path, "two", 1);
    EXPECT_EQ("two", Read(path));
    // Rewritten a tick of the file clock later and given its old time back:
    // only the change time shows it.
    usleep(20000);
    WriteOld(path, "owt", 1);
    EXPECT_EQ("owt", Read(path));
    // Replaced by another file with the same size and time: a new inode.
    std::string other = dir + "/c.txt";
    WriteOld(other, "six", 1);
    ASSERT_EQ(0, rename(other.c_str(), path.c_str()));
    EXPECT_EQ("six", Read(path));
    EXPECT_EQ(3u, cache.GetHeldBytes());
    // An empty file is served empty.
    WriteOld(path, "");
    EXPECT_EQ("", Read(path));
}

TEST_F(FileCacheTest, AFileChangedJustNowIsNotKept) {
    std::string path = dir + "/new.txt";
    WriteFile(path, "fresh");
    EXPECT_EQ("fresh", Read(path));
    EXPECT_EQ(0u, cache.GetHeldBytes());
    // Rewritten within the same tick of the file clock, same size: seen.
    WriteFile(path, "newer");
    EXPECT_EQ("newer", Read(path));
}

TEST_F(FileCacheTest, LargeFilesAreNotKeptAndTheTotalIsBounded) {
    std::string big = dir + "/big.bin";
    WriteOld(big, std::string(WEB_CACHE_FILE_MAX + 1, 'x'));
    EXPECT_EQ(static_cast<size_t>(WEB_CACHE_FILE_MAX + 1), Read(big).size());
    EXPECT_EQ(0u, cache.GetHeldBytes());
    std::string block(WEB_CACHE_FILE_MAX, 'y');
    for (size_t i = 0; i < WEB_CACHE_BYTES / WEB_CACHE_FILE_MAX + 2; i++) {
        std::string path = dir + "/f" + std::to_string(i);
        WriteOld(path, block);
        EXPECT_EQ(block, Read(path));
        EXPECT_GT(cache.GetHeldBytes(), 0u);
        EXPECT_LE(cache.GetHeldBytes(), WEB_CACHE_BYTES);
    }
}

}  // namespace
