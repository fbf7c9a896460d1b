#include "common/src/network/filecache.h"

#include <ctime>

#include "common/src/file.h"

bool CFileCache::Same(const Entry_t& entry, const OSFileStatus_t& info) {
    const OSFileStatus_t& kept = entry.status;
    return kept.device == info.device && kept.inode == info.inode && kept.size == info.size &&
           kept.modified == info.modified && kept.modifiedNs == info.modifiedNs && kept.changed == info.changed &&
           kept.changedNs == info.changedNs;
}

bool CFileCache::Read(const char* path, const OSFileStatus_t& info, CBuffer* pContent) {
    auto it = m_Entries.find(path);
    if (it != m_Entries.end()) {
        if (Same(it->second, info)) {
            pContent->Empty();
            pContent->WriteData(it->second.bytes.data(), static_cast<int>(it->second.bytes.size()));
            return true;
        }
        m_Held -= it->second.bytes.size();
        m_Entries.erase(it);
    }
    if (!CFile::Read(path, *pContent)) return false;
    // Kept only when what was read is what the stat promised (a file being
    // written meanwhile is read again next time), and only once its time is
    // a few seconds old: file times advance in clock ticks of milliseconds,
    // so two writes of the same size within one tick look alike.
    int length = pContent->Length();
    if (length > WEB_CACHE_FILE_MAX || length != info.size) return true;
    if (info.modified + WEB_CACHE_SETTLED_S > time(nullptr)) return true;
    if (m_Held + static_cast<size_t>(length) > WEB_CACHE_BYTES) {
        // Full: start over rather than keep an order of use per request.
        m_Entries.clear();
        m_Held = 0;
    }
    Entry_t entry{info, std::string()};
    if (length > 0) entry.bytes.assign(static_cast<const char*>(pContent->Data()), static_cast<size_t>(length));
    m_Held += static_cast<size_t>(length);
    m_Entries.emplace(path, std::move(entry));
    return true;
}
