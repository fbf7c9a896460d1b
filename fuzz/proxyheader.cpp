// libFuzzer target: arbitrary bytes into the PROXY header reader and the
// address ranges of trusted balancers.
//
// The reader: the result never depends on bytes past a decision (a
// complete header reads the same from its own bytes alone, a refused one
// stays refused with more bytes after it, and every shorter prefix of a
// complete header asks for more); a complete header is within its
// version's size bound and gives a numeric address that reads back; a
// refused one says why.
//
// The ranges: the input as a list either parses or leaves the set as it
// was, and every address that parses as an entry lies in the set.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/src/network/addressranges.h"
#include "common/src/network/proxyprotocol.h"

namespace {

bool SameHeader(const ProxyProtocolHeader_t& a, const ProxyProtocolHeader_t& b) {
    return a.length == b.length && a.version == b.version && a.keepAddress == b.keepAddress &&
           strcmp(a.ip, b.ip) == 0 && a.port == b.port;
}

void CheckHeader(const uint8_t* data, size_t size) {
    ProxyProtocolHeader_t h;
    ProxyProtocolStatus_t status = ProxyProtocol_Parse(data, size, &h);
    if (status == PROXYPROTO_MORE) {
        if (size >= static_cast<size_t>(PROXYPROTO_MAX)) __builtin_trap();
        return;
    }
    if (status != PROXYPROTO_DONE) {
        if (status != PROXYPROTO_MALFORMED && status != PROXYPROTO_OVERSIZED) __builtin_trap();
        if (h.why == nullptr || h.why[0] == 0) __builtin_trap();
        std::string longer(reinterpret_cast<const char*>(data), size);
        longer += '\n';
        ProxyProtocolHeader_t again;
        if (ProxyProtocol_Parse(longer.data(), longer.size(), &again) != status) __builtin_trap();
        return;
    }
    size_t length = static_cast<size_t>(h.length);
    if (length == 0 || length > size) __builtin_trap();
    if (h.version == 1 ? length > static_cast<size_t>(PROXYPROTO_V1_MAX)
                       : h.version != 2 || length > static_cast<size_t>(PROXYPROTO_MAX))
        __builtin_trap();
    ProxyProtocolHeader_t alone;
    if (ProxyProtocol_Parse(data, length, &alone) != PROXYPROTO_DONE || !SameHeader(h, alone)) __builtin_trap();
    for (size_t cut : {size_t(0), length / 2, length - 1}) {
        ProxyProtocolHeader_t part;
        if (ProxyProtocol_Parse(data, cut, &part) != PROXYPROTO_MORE) __builtin_trap();
    }
    if (h.keepAddress) {
        if (h.ip[0] != 0 || h.port != 0) __builtin_trap();
        return;
    }
    uint8_t bytes[16];
    if (inet_pton(AF_INET, h.ip, bytes) != 1 && inet_pton(AF_INET6, h.ip, bytes) != 1) __builtin_trap();
    if (h.port < 0 || h.port > 65535) __builtin_trap();
}

void CheckRanges(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    CAddressRanges ranges;
    std::string why;
    if (!ranges.Parse("192.0.2.1", &why)) __builtin_trap();
    if (!ranges.Parse(text, &why)) {
        if (why.empty() || !ranges.Contains("192.0.2.1") || ranges.Contains("192.0.2.2")) __builtin_trap();
        return;
    }
    // Each entry's own address lies in the set.
    for (size_t at = 0; at < text.size();) {
        size_t start = text.find_first_not_of(" \t,", at);
        if (start == std::string::npos) break;
        size_t end = text.find_first_of(" \t,", start);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(start, end - start);
        std::string address = entry.substr(0, entry.find('/'));
        if (!ranges.Contains(address.c_str())) __builtin_trap();
        at = end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2 * PROXYPROTO_MAX) return 0;
    CheckHeader(data, size);
    if (size < 512) CheckRanges(data, size);
    return 0;
}
