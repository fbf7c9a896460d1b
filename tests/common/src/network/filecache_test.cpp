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
    // Reads path through the cache with its current stat; "" when it fails.
    std::string Read(const std::string& path, struct stat* pInfo = nullptr) {
        struct stat info;
        if (pInfo == nullptr) {
            if (stat(path.c_str(), &info) != 0) return "";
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
    WriteFile(path, "first");
    struct stat info;
    ASSERT_EQ(0, stat(path.c_str(), &info));
    EXPECT_EQ("first", Read(path, &info));
    EXPECT_EQ(5u, cache.GetHeldBytes());
    // Gone from the disk, yet the same stat is served from memory: no read.
    unlink(path.c_str());
    EXPECT_EQ("first", Read(path, &info));
    EXPECT_EQ("", Read(path));
}

TEST_F(FileCacheTest, AnyChangeOfTheFileIsReadAnew) {
    std::string path = dir + "/b.txt";
    WriteFile(path, "one");
    EXPECT_EQ("one", Read(path));
    // Same size, new time.
    WriteFile(path, "two");
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    EXPECT_EQ("two", Read(path));
    // Replaced by another file with the same size and time: a new inode.
    std::string other = dir + "/c.txt";
    WriteFile(other, "six");
    ASSERT_EQ(0, utimensat(AT_FDCWD, other.c_str(), times, 0));
    ASSERT_EQ(0, rename(other.c_str(), path.c_str()));
    EXPECT_EQ("six", Read(path));
    EXPECT_EQ(3u, cache.GetHeldBytes());
    // An empty file is served empty.
    WriteFile(path, "");
    EXPECT_EQ("", Read(path));
}

TEST_F(FileCacheTest, LargeFilesAreNotKeptAndTheTotalIsBounded) {
    std::string big = dir + "/big.bin";
    WriteFile(big, std::string(WEB_CACHE_FILE_MAX + 1, 'x'));
    EXPECT_EQ(static_cast<size_t>(WEB_CACHE_FILE_MAX + 1), Read(big).size());
    EXPECT_EQ(0u, cache.GetHeldBytes());
    std::string block(WEB_CACHE_FILE_MAX, 'y');
    for (size_t i = 0; i < WEB_CACHE_BYTES / WEB_CACHE_FILE_MAX + 2; i++) {
        std::string path = dir + "/f" + std::to_string(i);
        WriteFile(path, block);
        EXPECT_EQ(block, Read(path));
        EXPECT_LE(cache.GetHeldBytes(), WEB_CACHE_BYTES);
    }
}

}  // namespace
