// The PROXY header reader. Every byte is looked at as soon as it arrives,
// so a peer that does not speak the protocol is turned away on its first
// byte and a line that never ends on its 108th.
#include "common/src/network/proxyprotocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

// Only the first byte of this signature picks version 2 in ProxyProtocol_Parse. ParseV2 then
// compares as much of the rest as has arrived.
const uint8_t PROXYPROTO_V2_SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                              0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

namespace {

const char V1_PREFIX[] = "PROXY ";
// sizeof counts the terminating NUL, so this is 6, the length of "PROXY ".
const size_t V1_PREFIX_LEN = sizeof(V1_PREFIX) - 1;

enum { V2_CMD_LOCAL = 0x0, V2_CMD_PROXY = 0x1 };
enum { V2_TCP4 = 0x11, V2_TCP6 = 0x21, V2_UNSPEC = 0x00 };
// Address blocks of the two TCP families: source, destination, source
// port, destination port.
const int V2_TCP4_BYTES = 12;
// Each count is two addresses plus two 2-byte ports: 4+4+2+2 = 12 for IPv4 and 16+16+2+2 = 36 for
// IPv6.
const int V2_TCP6_BYTES = 36;

// Stores the static reason text in the header and passes the status through, so each refusal is a
// single return statement.
ProxyProtocolStatus_t Fail(ProxyProtocolHeader_t* pHeader, ProxyProtocolStatus_t status, const char* why) {
    pHeader->why = why;
    return status;
}

// IPv6 bytes as text; an IPv4-mapped address as IPv4, as the listening
// socket reports such peers.
void V6Text(const uint8_t* bytes, char* out, size_t size) {
    // The ::ffff: prefix of an IPv4-mapped address. The IPv4 address is its last four bytes, from
    // offset 12 on.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(bytes, mapped, sizeof(mapped)) == 0) {
        inet_ntop(AF_INET, bytes + 12, out, static_cast<socklen_t>(size));
    } else {
        inet_ntop(AF_INET6, bytes, out, static_cast<socklen_t>(size));
    }
}

// 1..5 digits, at most 65535.
bool V1Port(const char* text, size_t length, int* pPort) {
    // At most five digits keeps the sum at or below 99999, so the int cannot overflow before the
    // 65535 check. For example, "65536" parses and is then refused.
    if (length < 1 || length > 5) return false;
    int port = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        port = port * 10 + (text[i] - '0');
    }
    if (port > 65535) return false;
    *pPort = port;
    return true;
}

// The line without "PROXY " and its CR LF.
ProxyProtocolStatus_t V1Fields(const char* line, size_t length, ProxyProtocolHeader_t* pHeader) {
    // "UNKNOWN" must end the line or be followed by a blank. "UNKNOWNX" falls through to the field
    // parse and is refused as naming no known protocol.
    if (length >= 7 && memcmp(line, "UNKNOWN", 7) == 0 && (length == 7 || line[7] == ' ')) {
        // Whatever follows is the balancer's business: the socket's address stands.
        pHeader->keepAddress = true;
        return PROXYPROTO_DONE;
    }
    // Exactly five fields, one blank between each.
    const char* field[5];
    size_t size[5];
    size_t at = 0;
    // Each pass scans to the next blank. After the fifth field `at` is length+1. A trailing blank
    // leaves `at` equal to length, which counts as too many fields, and a doubled blank yields an
    // empty field.
    for (int i = 0; i < 5; i++) {
        size_t end = at;
        while (end < length && line[end] != ' ') end++;
        if (end == at) return Fail(pHeader, PROXYPROTO_MALFORMED, "an empty field in a version 1 line");
        field[i] = line + at;
        size[i] = end - at;
        // The first four fields must each end on a blank, not at the end of the line.
        if (i < 4 && end == length) return Fail(pHeader, PROXYPROTO_MALFORMED, "too few fields in a version 1 line");
        at = end + 1;
    }
    if (at <= length) return Fail(pHeader, PROXYPROTO_MALFORMED, "too many fields in a version 1 line");
    int family;
    if (size[0] == 4 && memcmp(field[0], "TCP4", 4) == 0) {
        family = AF_INET;
    } else if (size[0] == 4 && memcmp(field[0], "TCP6", 4) == 0) {
        family = AF_INET6;
    } else {
        return Fail(pHeader, PROXYPROTO_MALFORMED, "a version 1 line names no known protocol");
    }
    char text[2][64];
    uint8_t bytes[2][16];
    for (int i = 0; i < 2; i++) {
        // The field is not NUL-terminated, so it is copied for inet_pton. The strict less-than
        // leaves room for the terminator.
        bool fits = size[1 + i] < sizeof(text[i]);
        if (fits) {
            memcpy(text[i], field[1 + i], size[1 + i]);
            text[i][size[1 + i]] = 0;
        }
        if (!fits || inet_pton(family, text[i], bytes[i]) != 1) {
            return Fail(pHeader, PROXYPROTO_MALFORMED, "a bad address in a version 1 line");
        }
    }
    int destinationPort = 0;
    // Only the source port is kept. The destination port is parsed just so the line is checked.
    if (!V1Port(field[3], size[3], &pHeader->port) || !V1Port(field[4], size[4], &destinationPort)) {
        return Fail(pHeader, PROXYPROTO_MALFORMED, "a bad port in a version 1 line");
    }
    if (family == AF_INET6) {
        V6Text(bytes[0], pHeader->ip, sizeof(pHeader->ip));
    } else {
        inet_ntop(AF_INET, bytes[0], pHeader->ip, sizeof(pHeader->ip));
    }
    return PROXYPROTO_DONE;
}

ProxyProtocolStatus_t ParseV1(const char* data, size_t size, ProxyProtocolHeader_t* pHeader) {
    // Only as much of the prefix as has arrived is compared. "PRO" therefore yields MORE, while
    // "PRX" is refused at once.
    size_t prefix = size < V1_PREFIX_LEN ? size : V1_PREFIX_LEN;
    if (memcmp(data, V1_PREFIX, prefix) != 0) return Fail(pHeader, PROXYPROTO_MALFORMED, "not a PROXY header");
    size_t limit = size < static_cast<size_t>(PROXYPROTO_V1_MAX) ? size : PROXYPROTO_V1_MAX;
    for (size_t i = prefix; i < limit; i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\r') {
            // A CR at index 106 would put its LF at index 107, making a 108-byte line. The break
            // then falls through to OVERSIZED, because limit and size are both at least 107 there.
            if (i + 2 > static_cast<size_t>(PROXYPROTO_V1_MAX)) break;
            // The CR is the last byte received, so its LF may still arrive.
            if (i + 1 == size) return PROXYPROTO_MORE;
            if (data[i + 1] != '\n') return Fail(pHeader, PROXYPROTO_MALFORMED, "a CR without LF in a version 1 line");
            pHeader->version = 1;
            // The length includes the CR LF. For "PROXY UNKNOWN\r\n" the CR sits at i=13, so
            // length is 15 and V1Fields gets 7 bytes.
            pHeader->length = static_cast<int>(i + 2);
            return V1Fields(data + V1_PREFIX_LEN, i - V1_PREFIX_LEN, pHeader);
        }
        // Every byte other than the ending CR must be printable ASCII. An LF without a CR is
        // refused here.
        if (c < 0x20 || c > 0x7e) return Fail(pHeader, PROXYPROTO_MALFORMED, "a control byte in a version 1 line");
    }
    // Fewer than 107 bytes arrived and all were scanned without a CR, so MORE is returned.
    // Otherwise 107 bytes passed with no line end.
    if (size < static_cast<size_t>(PROXYPROTO_V1_MAX) && limit == size) return PROXYPROTO_MORE;
    return Fail(pHeader, PROXYPROTO_OVERSIZED, "a version 1 line longer than 107 bytes");
}

ProxyProtocolStatus_t ParseV2(const uint8_t* data, size_t size, ProxyProtocolHeader_t* pHeader) {
    size_t prefix = size < sizeof(PROXYPROTO_V2_SIGNATURE) ? size : sizeof(PROXYPROTO_V2_SIGNATURE);
    if (memcmp(data, PROXYPROTO_V2_SIGNATURE, prefix) != 0) {
        return Fail(pHeader, PROXYPROTO_MALFORMED, "not a PROXY header");
    }
    // The version and command byte is checked as soon as it arrives, before the family byte.
    if (size <= 12) return PROXYPROTO_MORE;
    int command = data[12] & 0x0F;
    if ((data[12] >> 4) != 2) return Fail(pHeader, PROXYPROTO_MALFORMED, "a version 2 header of another version");
    if (command != V2_CMD_LOCAL && command != V2_CMD_PROXY) {
        return Fail(pHeader, PROXYPROTO_MALFORMED, "a version 2 header with an unknown command");
    }
    if (size <= 13) return PROXYPROTO_MORE;
    int family = data[13];
    // A LOCAL command accepts any family. PROXY accepts only TCP over IPv4 or IPv6, or
    // unspecified.
    if (command == V2_CMD_PROXY && family != V2_TCP4 && family != V2_TCP6 && family != V2_UNSPEC) {
        return Fail(pHeader, PROXYPROTO_MALFORMED, "a version 2 header of a family other than TCP");
    }
    if (size < static_cast<size_t>(PROXYPROTO_V2_START)) return PROXYPROTO_MORE;
    // The length is big-endian. Anything over 4096 is refused, so a header never exceeds 4112
    // bytes.
    int rest = (data[14] << 8) | data[15];
    if (rest > PROXYPROTO_V2_REST_MAX) {
        return Fail(pHeader, PROXYPROTO_OVERSIZED, "a version 2 header longer than 4096 bytes after its start");
    }
    // These are the address bytes the rest must hold. LOCAL and UNSPEC need none. For example,
    // TCP4 with rest 12 gives a 28-byte header.
    int need = command == V2_CMD_LOCAL ? 0 : family == V2_TCP4 ? V2_TCP4_BYTES : family == V2_TCP6 ? V2_TCP6_BYTES : 0;
    if (rest < need) return Fail(pHeader, PROXYPROTO_MALFORMED, "a version 2 header too short for its addresses");
    // The whole header, TLVs included, must be present before anything is taken from it.
    if (size < static_cast<size_t>(PROXYPROTO_V2_START + rest)) return PROXYPROTO_MORE;
    pHeader->version = 2;
    pHeader->length = PROXYPROTO_V2_START + rest;
    // TLVs after the addresses carry nothing we act upon: skipped whole.
    const uint8_t* address = data + PROXYPROTO_V2_START;
    if (need == 0) {
        pHeader->keepAddress = true;
    } else if (family == V2_TCP4) {
        inet_ntop(AF_INET, address, pHeader->ip, sizeof(pHeader->ip));
        // The source port follows both 4-byte addresses; for IPv6 it follows both 16-byte
        // addresses at offset 32.
        pHeader->port = (address[8] << 8) | address[9];
    } else {
        V6Text(address, pHeader->ip, sizeof(pHeader->ip));
        pHeader->port = (address[32] << 8) | address[33];
    }
    return PROXYPROTO_DONE;
}

}  // namespace

ProxyProtocolStatus_t ProxyProtocol_Parse(const void* data, size_t size, ProxyProtocolHeader_t* pHeader) {
    *pHeader = ProxyProtocolHeader_t();
    if (size == 0) return PROXYPROTO_MORE;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // The first byte alone chooses the version, so any other byte is refused at once.
    if (bytes[0] == 'P') return ParseV1(static_cast<const char*>(data), size, pHeader);
    if (bytes[0] == PROXYPROTO_V2_SIGNATURE[0]) return ParseV2(bytes, size, pHeader);
    return Fail(pHeader, PROXYPROTO_MALFORMED, "not a PROXY header");
}

// Maps a refusal cause to its metric label. Any other value, PROXY_REFUSED_KINDS included, gives
// "unknown".
const char* ProxyRefusal_Name(int cause) {
    switch (cause) {
    case PROXY_REFUSED_UNTRUSTED:
        return "untrusted_source";
    case PROXY_REFUSED_MALFORMED:
        return "malformed";
    case PROXY_REFUSED_OVERSIZED:
        return "oversized";
    case PROXY_REFUSED_TIMEOUT:
        return "timeout";
    default:
        return "unknown";
    }
}
