// Address ranges: every entry and every address asked about is held as 16
// IPv6 bytes, so one comparison serves both families.
#include "common/src/network/addressranges.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace {

// The 12-byte prefix of IPv4-mapped IPv6 addresses; an IPv4 address becomes these bytes followed
// by its own four.
const uint8_t V4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Numeric text as 16 bytes; *pV4 for dotted IPv4 text.
bool ToBytes(const char* text, uint8_t* bytes, bool* pV4) {
    uint8_t v4[4];
    if (inet_pton(AF_INET, text, v4) == 1) {
        memcpy(bytes, V4_MAPPED, sizeof(V4_MAPPED));
        memcpy(bytes + 12, v4, sizeof(v4));
        *pV4 = true;
        return true;
    }
    *pV4 = false;
    return inet_pton(AF_INET6, text, bytes) == 1;
}

}  // namespace

bool CAddressRanges::Matches(const Range_t& range, const uint8_t* bytes) {
    // Whole bytes are compared first, then the top bits of the next byte. IPv4 /12 becomes prefix
    // 108: 13 whole bytes, then mask 0xF0 on byte 13. Prefix 0 compares nothing and matches every
    // address.
    int whole = range.prefix / 8;
    if (memcmp(range.bytes, bytes, static_cast<size_t>(whole)) != 0) return false;
    int bits = range.prefix % 8;
    if (bits == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - bits));
    return (range.bytes[whole] & mask) == (bytes[whole] & mask);
}

bool CAddressRanges::Parse(const std::string& text, std::string* pWhy) {
    std::vector<Range_t> ranges;
    std::string joined;
    // Entries are cut at blanks, tabs or commas, and runs of separators are skipped.
    for (size_t at = 0; at < text.size();) {
        size_t start = text.find_first_not_of(" \t,", at);
        if (start == std::string::npos) break;
        size_t end = text.find_first_of(" \t,", start);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(start, end - start);
        at = end;
        size_t slash = entry.find('/');
        std::string address = entry.substr(0, slash);
        Range_t range;
        bool v4 = false;
        bool good = address.size() < 64 && ToBytes(address.c_str(), range.bytes, &v4);
        int limit = v4 ? 32 : 128;
        range.prefix = limit;
        if (good && slash != std::string::npos) {
            std::string digits = entry.substr(slash + 1);
            // Only bare digits are accepted, at most three, so signs are refused and atoi cannot
            // overflow.
            good = !digits.empty() && digits.size() <= 3 && digits.find_first_not_of("0123456789") == std::string::npos;
            if (good) range.prefix = atoi(digits.c_str());
            good = good && range.prefix <= limit;
        }
        if (good && v4) range.prefix += 96;
        if (good) {
            // Bits past the prefix must be clear: "10.1.2.3/8" is a typo
            // for either an address or a network, and neither is guessed.
            for (int bit = range.prefix; bit < 128 && good; bit++) {
                good = (range.bytes[bit / 8] & (0x80 >> (bit % 8))) == 0;
            }
        }
        if (!good) {
            *pWhy = "\"" + entry + "\" is not an address or a CIDR range";
            return false;
        }
        ranges.push_back(range);
        // Entries are rejoined with single blanks, so commas do not survive into Text().
        joined += (joined.empty() ? "" : " ") + entry;
    }
    if (ranges.empty()) {
        *pWhy = "no address given";
        return false;
    }
    // The set is replaced only after every entry has parsed.
    m_Ranges.swap(ranges);
    m_Text = joined;
    return true;
}

bool CAddressRanges::Contains(const char* address) const {
    uint8_t bytes[16];
    bool v4 = false;
    if (address == nullptr || !ToBytes(address, bytes, &v4)) return false;
    for (const Range_t& range : m_Ranges) {
        if (Matches(range, bytes)) return true;
    }
    return false;
}
