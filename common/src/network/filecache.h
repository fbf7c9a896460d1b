// The web server's cache of small files of its root: the contents of a file
// read once are kept with the identity the file had (device, inode, size,
// modification and change times to the nanosecond: a write, a rename over
// it or a change of its permissions all show), and served again while a
// stat of the path still shows that identity. A stat is cheap; opening,
// reading and closing the file for every request is not. A changed file is
// read anew at once, so nothing stale is ever served: files modified in the
// last few seconds are not kept, since two writes within one tick of the
// file clock leave the same times behind.
#ifndef NB_COMMON_NETWORK_FILECACHE_H
#define NB_COMMON_NETWORK_FILECACHE_H

#include <string>
#include <unordered_map>

#include "common/src/datatypes/buffer.h"
#include "common/src/osutils.h"

// Files up to this size are kept, and this much at most in all.
const int WEB_CACHE_FILE_MAX = 65536;
const size_t WEB_CACHE_BYTES = 8u * 1024 * 1024;
// Seconds a file's modification time must lie back before it is kept.
const int WEB_CACHE_SETTLED_S = 2;

class CFileCache {
public:
    // The contents of the regular file at path, whose status is info, into
    // *pContent (replacing what it held); false when it cannot be read.
    bool Read(const char* path, const OSFileStatus_t& info, CBuffer* pContent);
    // Bytes of file contents kept now.
    size_t GetHeldBytes() const { return m_Held; }

private:
    struct Entry_t {
        OSFileStatus_t status;  // the identity the file had when read
        std::string bytes;
    };
    static bool Same(const Entry_t& entry, const OSFileStatus_t& info);

    std::unordered_map<std::string, Entry_t> m_Entries;
    size_t m_Held = 0;
};

#endif
