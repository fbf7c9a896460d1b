// The PROXY header reader and the address ranges of trusted balancers:
// tables of good and bad headers, every good one cut at every byte, and
// the ranges' matching across families.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/src/network/addressranges.h"
#include "common/src/network/proxyprotocol.h"

namespace {

// The 12-byte version 2 signature as a string; the explicit length keeps any zero bytes in it, so
// headers can be built by concatenation.
std::string Sig() { return std::string(reinterpret_cast<const char*>(PROXYPROTO_V2_SIGNATURE), 12); }

// A version 2 header: command/version byte, family byte, the rest.
std::string V2(uint8_t versionCommand, uint8_t family, const std::string& rest) {
    // The two-byte length of the rest goes high byte first: kV4Addr's 12 bytes give 0x00 0x0C, so
    // the whole header is 16 + 12 = 28 bytes, and a 4096-byte rest gives 0x10 0x00.
    std::string h = Sig();
    h += static_cast<char>(versionCommand);
    h += static_cast<char>(family);
    h += static_cast<char>(rest.size() >> 8);
    h += static_cast<char>(rest.size() & 0xFF);
    return h + rest;
}

// Byte values above 127 such as 0xC8 are narrowed into char, which is how the raw bytes end up in
// the string.
std::string Bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// 192.0.2.7:51234 -> 198.51.100.1:27900
const std::string kV4Addr = Bytes({192, 0, 2, 7, 198, 51, 100, 1, 0xC8, 0x22, 0x6C, 0xFC});
// 36 bytes: the 16-byte source, ::1 as the destination, then the ports 0xC822 = 51234 and 0x6CFC =
// 27900.
std::string V6Addr(const std::string& src16) {
    return src16 + std::string(15, '\0') + "\x01" + Bytes({0xC8, 0x22, 0x6C, 0xFC});
}
// The source that the TCP6 rows expect back as "2001:db8::42".
const std::string kV6Src = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42});
// An IPv4-mapped source, which the parser is expected to report in its dotted form, 203.0.113.9.
const std::string kMappedSrc = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 9});
// A TLV (type 0x04 NOOP) and an ALPN one.
const std::string kTLVs = Bytes({0x04, 0x00, 0x03, 1, 2, 3, 0x01, 0x00, 0x02, 'h', '2'});

// One accepted header with what the parser must report. keep is the expected keepAddress; those
// rows expect an empty ip and port 0.
struct Good_t {
    const char* name;
    std::string bytes;
    int version;
    bool keep;
    const char* ip;
    int port;
};

// Boundary rows sit next to the refused rows of the next test: ports 0 and 65535 here against
// 65536 there, and a v2 rest of exactly 4096 bytes here against 4097 there.
std::vector<Good_t> GoodHeaders() {
    return {
        {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 51234 27900\r\n", 1, false, "192.0.2.7", 51234},
        {"v1 TCP6", "PROXY TCP6 2001:db8::42 2001:db8::1 51234 27900\r\n", 1, false, "2001:db8::42", 51234},
        {"v1 TCP6 v4-mapped", "PROXY TCP6 ::ffff:203.0.113.9 ::1 1 2\r\n", 1, false, "203.0.113.9", 1},
        {"v1 ports 0 and 65535", "PROXY TCP4 10.0.0.1 10.0.0.2 0 65535\r\n", 1, false, "10.0.0.1", 0},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", 1, true, "", 0},
        {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:: ffff:: 1 2\r\n", 1, true, "", 0},
        {"v1 longest line",
         "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
         1, false, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
        {"v2 TCP4", V2(0x21, 0x11, kV4Addr), 2, false, "192.0.2.7", 51234},
        {"v2 TCP6", V2(0x21, 0x21, V6Addr(kV6Src)), 2, false, "2001:db8::42", 51234},
        {"v2 TCP6 v4-mapped", V2(0x21, 0x21, V6Addr(kMappedSrc)), 2, false, "203.0.113.9", 51234},
        {"v2 TCP4 with TLVs", V2(0x21, 0x11, kV4Addr + kTLVs), 2, false, "192.0.2.7", 51234},
        {"v2 LOCAL", V2(0x20, 0x00, ""), 2, true, "", 0},
        {"v2 LOCAL with addresses", V2(0x20, 0x11, kV4Addr), 2, true, "", 0},
        {"v2 PROXY unspecified family", V2(0x21, 0x00, kTLVs), 2, true, "", 0},
        {"v2 longest rest", V2(0x21, 0x11, kV4Addr + std::string(4096 - 12, '\0')), 2, false, "192.0.2.7", 51234},
    };
}

// Each row is followed by foreign bytes, so DONE with a length equal to the header's own size
// shows the parser stops at the header's end and leaves the rest to its caller.
TEST(ProxyProtocol, GoodHeadersParseWithTheirLengthAndLeaveWhatFollows) {
    for (const Good_t& g : GoodHeaders()) {
        SCOPED_TRACE(g.name);
        // Whatever follows the header (a TLS ClientHello here) is not its.
        std::string wire = g.bytes + "\x16\x03\x01 rest";
        ProxyProtocolHeader_t h;
        // ASSERT inside the loop ends the whole test at the first failing row, and the parser's
        // why is printed with it.
        ASSERT_EQ(PROXYPROTO_DONE, ProxyProtocol_Parse(wire.data(), wire.size(), &h)) << h.why;
        EXPECT_EQ(static_cast<int>(g.bytes.size()), h.length);
        EXPECT_EQ(g.version, h.version);
        EXPECT_EQ(g.keep, h.keepAddress);
        EXPECT_STREQ(g.ip, h.ip);
        EXPECT_EQ(g.port, h.port);
        EXPECT_LE(h.length, g.version == 1 ? PROXYPROTO_V1_MAX : PROXYPROTO_MAX);
    }
}

// Every proper prefix, the empty one (cut 0) included, must ask for more and never be refused, or
// a header split across reads would drop a good client. The 4112-byte v2 row alone makes 4112
// calls.
TEST(ProxyProtocol, EveryCutOfAGoodHeaderAsksForMore) {
    for (const Good_t& g : GoodHeaders()) {
        SCOPED_TRACE(g.name);
        for (size_t cut = 0; cut < g.bytes.size(); cut++) {
            ProxyProtocolHeader_t h;
            ASSERT_EQ(PROXYPROTO_MORE, ProxyProtocol_Parse(g.bytes.data(), cut, &h)) << "cut " << cut << ": " << h.why;
        }
    }
}

// decidedAt pins the earliest refusal. With "v2 version 1" it is 13: 12 signature bytes plus the
// version/command byte. A wrong family is decided at 14, a short address block at 16, where the
// length field ends, and "PROXY" without its blank at 6.
struct Bad_t {
    const char* name;
    std::string bytes;
    ProxyProtocolStatus_t status;
    // The fewest bytes that already decide it (0: all of them).
    size_t decidedAt;
};

TEST(ProxyProtocol, BadHeadersAreRefusedAsSoonAsTheBytesShow) {
    // 11 + 200 = 211 bytes with no line end. The "CR at byte 107" row has 11 + 95 = 106 bytes
    // before its CR, so its CRLF would make 108 bytes; both are refused once 107 bytes are in.
    std::string longLine = "PROXY TCP4 " + std::string(200, '1');
    std::vector<Bad_t> bad = {
        {"plain relay bytes", std::string("\x0c\x00\x00\x00", 4), PROXYPROTO_MALFORMED, 1},
        {"an HTTP request", "GET / HTTP/1.1\r\n\r\n", PROXYPROTO_MALFORMED, 1},
        {"a TLS ClientHello", "\x16\x03\x01\x02\x00", PROXYPROTO_MALFORMED, 1},
        {"lower-case proxy", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", PROXYPROTO_MALFORMED, 1},
        {"PROXY without blank", "PROXYTCP4 1.2.3.4 5.6.7.8 1 2\r\n", PROXYPROTO_MALFORMED, 6},
        {"v1 line of 108 bytes", longLine, PROXYPROTO_OVERSIZED, 107},
        {"v1 CR at byte 107", "PROXY TCP4 " + std::string(95, '1') + "\r\n", PROXYPROTO_OVERSIZED, 107},
        {"v1 LF alone", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", PROXYPROTO_MALFORMED, 0},
        {"v1 CR without LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX", PROXYPROTO_MALFORMED, 0},
        {"v1 NUL in the line", std::string("PROXY TCP4 1.2.3.4\0", 19), PROXYPROTO_MALFORMED, 0},
        {"v1 UDP4", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", PROXYPROTO_MALFORMED, 0},
        {"v1 empty", "PROXY \r\n", PROXYPROTO_MALFORMED, 0},
        {"v1 UNKNOWNX", "PROXY UNKNOWNX\r\n", PROXYPROTO_MALFORMED, 0},
        {"v1 two blanks", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", PROXYPROTO_MALFORMED, 0},
        {"v1 too few fields", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", PROXYPROTO_MALFORMED, 0},
        {"v1 too many fields", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", PROXYPROTO_MALFORMED, 0},
        {"v1 trailing blank", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", PROXYPROTO_MALFORMED, 0},
        {"v1 IPv6 in TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", PROXYPROTO_MALFORMED, 0},
        {"v1 IPv4 in TCP6", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", PROXYPROTO_MALFORMED, 0},
        {"v1 bad address", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n", PROXYPROTO_MALFORMED, 0},
        {"v1 port 65536", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", PROXYPROTO_MALFORMED, 0},
        {"v1 port of six digits", "PROXY TCP4 1.2.3.4 5.6.7.8 000001 2\r\n", PROXYPROTO_MALFORMED, 0},
        {"v1 signed port", "PROXY TCP4 1.2.3.4 5.6.7.8 -1 2\r\n", PROXYPROTO_MALFORMED, 0},
        {"v2 bad signature", Sig().substr(0, 7) + "X" + Sig().substr(8) + "\x21\x11", PROXYPROTO_MALFORMED, 8},
        {"v2 version 1", V2(0x11, 0x11, kV4Addr), PROXYPROTO_MALFORMED, 13},
        {"v2 version 3", V2(0x31, 0x11, kV4Addr), PROXYPROTO_MALFORMED, 13},
        {"v2 command 2", V2(0x22, 0x11, kV4Addr), PROXYPROTO_MALFORMED, 13},
        {"v2 UDP4", V2(0x21, 0x12, kV4Addr), PROXYPROTO_MALFORMED, 14},
        {"v2 UDP6", V2(0x21, 0x22, V6Addr(kV6Src)), PROXYPROTO_MALFORMED, 14},
        {"v2 unix stream", V2(0x21, 0x31, std::string(216, 'a')), PROXYPROTO_MALFORMED, 14},
        {"v2 family 4", V2(0x21, 0x41, kV4Addr), PROXYPROTO_MALFORMED, 14},
        {"v2 TCP4 too short", V2(0x21, 0x11, kV4Addr.substr(0, 11)), PROXYPROTO_MALFORMED, 16},
        {"v2 TCP6 too short", V2(0x21, 0x21, kV4Addr), PROXYPROTO_MALFORMED, 16},
        {"v2 rest of 4097", V2(0x21, 0x11, kV4Addr + std::string(4097 - 12, '\0')), PROXYPROTO_OVERSIZED, 16},
        {"v2 rest of 65535", Sig() + "\x21\x11\xff\xff", PROXYPROTO_OVERSIZED, 16},
    };
    // Each row is checked three ways: the full bytes give the status with a non-empty why; exactly
    // decidedAt bytes already give it; and one byte fewer still asks for more.
    for (const Bad_t& b : bad) {
        SCOPED_TRACE(b.name);
        ProxyProtocolHeader_t h;
        ASSERT_EQ(b.status, ProxyProtocol_Parse(b.bytes.data(), b.bytes.size(), &h));
        EXPECT_STRNE("", h.why);
        // Rows with decidedAt 0 are only decided once their line is complete, so no earlier cut is
        // checked.
        if (b.decidedAt == 0) continue;
        ASSERT_EQ(b.status, ProxyProtocol_Parse(b.bytes.data(), b.decidedAt, &h));
        ASSERT_EQ(PROXYPROTO_MORE, ProxyProtocol_Parse(b.bytes.data(), b.decidedAt - 1, &h));
    }
}

// Each refusal cause maps to one fixed lower-case name.
TEST(ProxyProtocol, RefusalCausesNameTheirMetricLabels) {
    EXPECT_STREQ("untrusted_source", ProxyRefusal_Name(PROXY_REFUSED_UNTRUSTED));
    EXPECT_STREQ("malformed", ProxyRefusal_Name(PROXY_REFUSED_MALFORMED));
    EXPECT_STREQ("oversized", ProxyRefusal_Name(PROXY_REFUSED_OVERSIZED));
    EXPECT_STREQ("timeout", ProxyRefusal_Name(PROXY_REFUSED_TIMEOUT));
}

TEST(AddressRanges, MatchAddressesAndRangesOfBothFamilies) {
    CAddressRanges r;
    std::string why;
    ASSERT_TRUE(r.Parse(" 10.0.0.0/8, 192.0.2.7 2001:db8:1::/48\t::1 172.16.0.0/12 0.0.0.0/32", &why)) << why;
    struct {
        const char* address;
        bool in;
    } cases[] = {
        {"10.0.0.0", true},       {"10.255.255.255", true}, {"11.0.0.0", false},     {"9.255.255.255", false},
        {"192.0.2.7", true},      {"192.0.2.8", false},     {"172.31.1.1", true},    {"172.32.0.0", false},
        {"::ffff:10.1.2.3", true}, {"::ffff:11.1.2.3", false}, {"::1", true},        {"::2", false},
        {"2001:db8:1:ffff::9", true}, {"2001:db8:2::", false}, {"0.0.0.0", true},    {"", false},
        {"not an address", false}, {"10.1.2.3/8", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.in, r.Contains(c.address)) << c.address;
    // An IPv4 entry never matches an IPv6 address that merely shares bits.
    EXPECT_FALSE(r.Contains("::a00:1"));
}

TEST(AddressRanges, BadListsAreRefusedAndChangeNothing) {
    CAddressRanges r;
    std::string why;
    ASSERT_TRUE(r.Parse("127.0.0.1", &why));
    const char* bad[] = {"", " , ", "10.0.0.0/33", "::/129", "10.1.2.3/8", "10.0.0.0/", "10.0.0.0/x",
                         "host.example", "1.2.3", "10.0.0.0/8 nonsense", "2001:db8::1/64", "10.0.0.0/0008"};
    for (const char* text : bad) {
        // Cleared so that each row's own reason is what gets checked.
        why.clear();
        EXPECT_FALSE(r.Parse(text, &why)) << text;
        EXPECT_FALSE(why.empty()) << text;
        EXPECT_TRUE(r.Contains("127.0.0.1")) << text;
        EXPECT_FALSE(r.Contains("10.0.0.1")) << text;
    }
    // /0 matches every IPv4 address but, as the next check shows, still no IPv6 one.
    ASSERT_TRUE(r.Parse("0.0.0.0/0", &why));
    EXPECT_TRUE(r.Contains("203.0.113.1"));
    EXPECT_FALSE(r.Contains("2001:db8::1"));
}

}  // namespace
