// What the parts of the message layer's fuzz target share: the check that
// aborts on any disagreement, the wire's small helpers, the one connection's
// handles and the input reader.
#ifndef NB_FUZZ_MESSAGES_BASICS_H
#define NB_FUZZ_MESSAGES_BASICS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/src/crypto/ihash.h"
#include "common/src/network/messagemanager.h"

namespace mmfuzz {

[[noreturn]] inline void Violation(const char* what, const char* file, int line) {
    fprintf(stderr, "fuzz_messages: invariant failed at %s:%d: %s\n", file, line, what);
    abort();
}
#define FUZZ_CHECK(cond)                                        \
    do {                                                        \
        if (!(cond)) mmfuzz::Violation(#cond, __FILE__, __LINE__); \
    } while (0)

const BYTE kSetupKey[8] = {0x5A, 0x13, 0xC7, 0xE0, 0x29, 0x8B, 0x44, 0xF6};
HConnection const kConn = reinterpret_cast<HConnection>(static_cast<uintptr_t>(0x5EED));
HConnection const kUnknownConn = reinterpret_cast<HConnection>(static_cast<uintptr_t>(0x7A11));
// The application types hooked, sent and received.
const DWORD kAppTypes[8] = {0, 2, 3, 4, 1, 0x7FFFFFFF, 0x03000000, 0xFFFFFFFF};

inline DWORD Crc(const void* p, int n) {
    DWORD crc;
    g_pCRC->Hash(p, n, &crc);
    return crc;
}
inline DWORD Padded(DWORD n) { return (n + 7) & ~7u; }
inline bool IsControl(DWORD type) {
    DWORD top = type & 0xFF000000u;
    return top == 0x01000000u || top == 0x02000000u;
}
// A control record the layer takes as the answer to its ping (when pings
// are on): bit 4 without bit 0, whatever the rest.
inline bool IsPingAnswer(DWORD type) { return IsControl(type) && (type & 1) == 0 && (type & 0x10) != 0; }
inline DWORD Le32(const std::string& s, size_t at) {  // missing bytes read as zero
    BYTE b[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 4; i++)
        if (at + i < s.size()) b[i] = static_cast<BYTE>(s[at + i]);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<DWORD>(b[3]) << 24);
}
// The content of a buffer (an empty one has no storage at all).
inline std::string Bytes(const CBuffer& buffer) {
    if (buffer.Length() == 0) return std::string();
    return std::string(static_cast<const char*>(buffer.Data()), static_cast<size_t>(buffer.Length()));
}
inline std::string Tail(const std::string& s, size_t from) { return from < s.size() ? s.substr(from) : std::string(); }

inline IEncryption& SetupCipher() {
    static CIceKey* s_pKey = [] {
        CIceKey* pKey = new CIceKey();
        pKey->SetKey(const_cast<BYTE*>(kSetupKey));
        return pKey;
    }();
    return *s_pKey;
}

// The input, read front to back; past its end every read yields zeros.
class CInput {
public:
    CInput(const uint8_t* data, size_t size) : m_pData(data), m_Size(size), m_Pos(0) {}
    bool AtEnd() const { return m_Pos >= m_Size; }
    BYTE Byte() { return m_Pos < m_Size ? m_pData[m_Pos++] : 0; }
    DWORD Dword() {
        DWORD v = Byte();
        v |= Byte() << 8;
        v |= Byte() << 16;
        return v | static_cast<DWORD>(Byte()) << 24;
    }
    // What is left, unread.
    std::string Rest() {
        std::string s(reinterpret_cast<const char*>(m_pData + m_Pos), m_Size - m_Pos);
        m_Pos = m_Size;
        return s;
    }
    // n bytes: the first (up to 32) from the input, the rest a pattern seeded
    // by them, so short inputs still describe long bodies.
    std::string Body(DWORD n) {
        std::string s(n, '\0');
        DWORD seed = 0x9E3779B9u;
        for (DWORD i = 0; i < n; i++) {
            if (i < 32 && !AtEnd()) {
                s[i] = static_cast<char>(Byte());
                seed = seed * 31 + static_cast<BYTE>(s[i]);
            } else {
                seed = seed * 1103515245u + 12345u;
                s[i] = static_cast<char>(seed >> 24);
            }
        }
        return s;
    }

private:
    const uint8_t* m_pData;
    size_t m_Size;
    size_t m_Pos;
};

}  // namespace mmfuzz

#endif
