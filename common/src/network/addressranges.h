// A set of IPv4 and IPv6 addresses and CIDR ranges ("10.0.0.0/8 ::1
// 2001:db8::/32"), asked whether a peer's address lies in one of them. An
// IPv4 peer matches IPv4 entries whether it comes as dotted text or
// IPv4-mapped IPv6 (a dual-stack socket's "::ffff:10.1.2.3"). A value
// type: built once, then only read, by any thread.
#ifndef NB_COMMON_NETWORK_ADDRESSRANGES_H
#define NB_COMMON_NETWORK_ADDRESSRANGES_H

#include <cstdint>
#include <string>
#include <vector>

class CAddressRanges {
public:
    // Entries separated by blanks or commas, each an address or
    // address/prefix (prefix 0..32 for IPv4, 0..128 for IPv6; bits past
    // the prefix must be zero). False, with *pWhy naming the bad entry,
    // for a bad one or an empty list; the set is then unchanged.
    bool Parse(const std::string& text, std::string* pWhy);
    // True when address (numeric text, either family) lies in an entry.
    bool Contains(const char* address) const;
    bool Empty() const { return m_Ranges.empty(); }
    // The entries as given, blank-separated.
    const std::string& Text() const { return m_Text; }

private:
    // Every entry as IPv6 bits: IPv4 ones mapped, their prefix moved by 96.
    struct Range_t {
        uint8_t bytes[16];
        int prefix;
    };
    static bool Matches(const Range_t& range, const uint8_t* bytes);
    std::vector<Range_t> m_Ranges;
    std::string m_Text;
};

#endif
