// The WebSocket codec: a table of byte strings and the events (or close
// code) each must decode to, grouped as framing, pings and pongs, reserved
// bits, opcodes, fragmentation, UTF-8, close handling and limits, every row
// fed whole, one byte at a time and at random cuts; the encoders' exact
// bytes; and the opening handshake's checks and texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/src/network/websocket.h"

using namespace std::string_literals;

namespace {

// The FIN bit, OR'd with an opcode to form a frame's first byte: F | 1 is a final text frame, 1
// alone is the first fragment of a text message, and F alone (opcode 0) is the final continuation
// fragment.
const int F = 0x80;  // FIN
// The masking key put on every client frame built here; payload byte i is XOR'd with kMask[i & 3],
// so the same plain text always gives the same wire bytes across runs.
const unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

// A frame at the shortest length: first byte b0 (FIN, RSV, opcode), masked
// with kMask when masked (what a client sends).
std::string Frame(int b0, std::string payload, bool masked) {
    // The first byte is taken as given, so rows can set RSV bits, reserved opcodes or a missing
    // FIN that a real encoder would never produce.
    std::string f(1, static_cast<char>(b0));
    // Held as 64 bits so the shifts by up to 56 below are defined for any payload size.
    uint64_t n = payload.size();
    char m = masked ? '\x80' : '\0';
    // Shortest length form: up to 125 fits in the 7-bit field; for example a 126-byte payload
    // takes the 16-bit form, 0x7e then 0x00 0x7e.
    if (n <= 125) {
        f += static_cast<char>(m | static_cast<char>(n));
    } else if (n <= 65535) {
        // Marker 126 then the length in two big-endian bytes; the char casts keep only the low 8
        // bits of each shifted value.
        f += static_cast<char>(m | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
    } else {
        // Marker 127 then eight bytes, most significant first; for example 65536 becomes 00 00 00
        // 00 00 01 00 00.
        f += static_cast<char>(m | 127);
        for (int i = 0; i < 8; i++) f += static_cast<char>(n >> (56 - 8 * i));
    }
    // Unmasked frames are what a server sends, so they go out exactly as built.
    if (!masked) return f + payload;
    // The key follows the length bytes; the payload was taken by value, so XOR-ing it in place
    // leaves the caller's string untouched.
    f.append(reinterpret_cast<const char*>(kMask), 4);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(payload[i] ^ kMask[i & 3]);
    return f + payload;
}
// C frames are masked and fit a decoder in the server role (SV); S frames are unmasked and fit the
// client role (CL). Pairing them the other way is how the rows provoke 1002.
std::string C(int b0, const std::string& payload) { return Frame(b0, payload, true); }
std::string S(int b0, const std::string& payload) { return Frame(b0, payload, false); }
// A close code as two big-endian bytes, for example 1000 gives 0x03 0xE8.
std::string Code(int code) { return {static_cast<char>(code >> 8), static_cast<char>(code)}; }

// Long payloads are named by length and a hash, so a failure stays readable.
std::string Describe(const std::string& s) {
    // Short strings show as themselves; longer ones become "#", the length, "/" and a 32-bit
    // multiply-xor hash, so two long payloads of equal length but different bytes still compare
    // unequal.
    if (s.size() <= 40) return s;
    uint32_t h = 2166136261u;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return "#" + std::to_string(s.size()) + "/" + std::to_string(h);
}

// Events as text: whole messages (a message cut off by a failure is not
// one), pings, pongs, the close and the failure; slices out of order, an
// empty slice that does not end its message and any call after a stop are
// events too, so a comparison catches them.
class Recorder : public IWebSocketSink {
public:
    // Checks the slice protocol before recording: each data callback is one slice of a message,
    // and the message is recorded only at its last slice.
    void WsData(int opcode, char* data, size_t length, bool first, bool last) override {
        Check();
        // first == m_bOpen catches both a first slice while a message is open and a later slice
        // with none open; later slices must keep the message's opcode, and an empty slice may only
        // end a message.
        if (first == m_bOpen || (!first && opcode != m_Opcode) || (length == 0 && !last)) Add("bad-slice");
        m_bOpen = !last;
        m_Opcode = opcode;
        m_Message.append(data, length);
        // Nothing is recorded until the last slice, so a message cut off by an error leaves no
        // event and the expectation holds only the error.
        if (!last) return;
        // Any opcode other than text or binary shows as "?:", which no row expects.
        Add((opcode == WS_OP_TEXT ? "text:" : opcode == WS_OP_BINARY ? "binary:" : "?:") + Describe(m_Message));
        m_Message.clear();
    }
    // The comma operator runs Check first, so a callback after a close or error records
    // "after-stop" ahead of its own event.
    void WsPing(const char* data, size_t length) override { Check(), Add("ping:" + Describe({data, length})); }
    void WsPong(const char* data, size_t length) override { Check(), Add("pong:" + Describe({data, length})); }
    void WsClose(int code, const char* reason, size_t length) override {
        // A close and an error both end the stream; any later callback counts as a fault.
        Check(), m_bStopped = true;
        Add("close:" + std::to_string(code) + ":" + std::string(reason, length));
    }
    void WsError(int code, const char*) override { Check(), m_bStopped = true, Add("error:" + std::to_string(code)); }
    void Check() {
        if (m_bStopped) Add("after-stop");
    }
    // Events are joined with " | ", the format every expect string in the table uses.
    void Add(const std::string& e) { events += (events.empty() ? "" : " | ") + e; }

    std::string events;

private:
    bool m_bOpen = false, m_bStopped = false;
    int m_Opcode = 0;
    std::string m_Message;
};

// cut: 0 whole, 1 byte by byte, else a seed for random cuts.
std::string Decode(WsRole_t role, std::string wire, unsigned cut, uint64_t maxMessage = 1 << 20, uint64_t maxFrame = 0) {
    Recorder sink;
    // maxFrame 0 is the default for every row except "frame over the frame limit", which passes 8.
    CWebSocketCodec codec(role, &sink, maxMessage, maxFrame);
    // Seeded with cut, so each seed from 2 to 7 gives the same cut pattern on every run.
    std::mt19937 random(cut);
    for (size_t at = 0; at < wire.size();) {
        // Cut 0 feeds everything at once and cut 1 one byte at a time; otherwise each piece is 1
        // to 4 bytes or 1 to 300 bytes, picked at random, which splits headers, masks, lengths and
        // UTF-8 characters at varied points.
        size_t n = cut == 0 ? wire.size() : cut == 1 ? 1 : 1 + random() % (random() % 2 ? 4 : 300);
        // The last piece is clipped to what is left of the wire.
        if (n > wire.size() - at) n = wire.size() - at;
        // Feeds the string's own bytes; the codec unmasks them in place, which is why wire is
        // taken by value.
        codec.Feed(&wire[at], n);
        at += n;
    }
    // Stopped() must be true exactly when a close or error was reported, and false for a sound but
    // unfinished stream.
    if (codec.Stopped() != (sink.events.find("close:") != std::string::npos ||
                            sink.events.find("error:") != std::string::npos))
        sink.Add("stopped-disagrees");
    return sink.events;
}

struct DecodeCase {
    const char* name;
    WsRole_t role;
    std::string wire;
    std::string expect;
    // One MiB, so the limit rows alone set a lower bound.
    uint64_t maxMessage = 1 << 20;
    uint64_t maxFrame = 0;
};

// SV decodes as a server, which expects masked frames; CL decodes as a client, which expects
// unmasked ones.
const WsRole_t SV = WS_ROLE_SERVER, CL = WS_ROLE_CLIENT;
// k125 is the largest control payload and the last size for the 7-bit length; k126 is one past
// both.
const std::string k125(125, 'p'), k126(126, 'p');

std::vector<DecodeCase> DecodeCases() {
    // Each expect is the Recorder's event string; decoding ends at the first close or error, so
    // frames placed after one must add nothing.
    std::vector<DecodeCase> cases = {
        // Framing
        {"masked Hello from a client", SV, "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58"s, "text:Hello"},
        {"unmasked Hello from a server", CL, "\x81\x05Hello"s, "text:Hello"},
        {"empty text", SV, C(F | 1, ""), "text:"},
        {"empty binary", SV, C(F | 2, ""), "binary:"},
        {"two messages", SV, C(F | 1, "a") + C(F | 2, "b"), "text:a | binary:b"},
        {"unmasked frame to a server", SV, S(F | 1, "a"), "error:1002"},
        {"masked frame to a client", CL, C(F | 1, "a"), "error:1002"},
        {"length with its top bit", SV, "\x82\xff\x80\0\0\0\0\0\0\0"s + "mask", "error:1002"},
        {"16-bit length", SV, C(F | 2, k126), "binary:" + Describe(k126)},
        // Pings and pongs
        {"empty ping", SV, C(F | 9, ""), "ping:"},
        {"ping Hello from a server", CL, "\x89\x05Hello"s, "ping:Hello"},
        {"ping of 125 bytes", SV, C(F | 9, k125), "ping:" + Describe(k125)},
        {"ping of 126 bytes", SV, C(F | 9, k126), "error:1002"},
        {"unsolicited pong", SV, C(F | 10, "x"), "pong:x"},
        {"fragmented ping", SV, C(9, "a") + C(F, "b"), "error:1002"},
        {"pings between messages", SV, C(F | 9, "1") + C(F | 1, "a") + C(F | 10, "2"), "ping:1 | text:a | pong:2"},
        // Reserved bits
        {"RSV1 on text", SV, C(F | 0x40 | 1, "a"), "error:1002"},
        {"RSV2 on binary", SV, C(F | 0x20 | 2, "a"), "error:1002"},
        {"RSV3 on a ping", SV, C(F | 0x10 | 9, ""), "error:1002"},
        {"RSV after a message", SV, C(F | 1, "a") + C(F | 0x70 | 1, "b") + C(F | 1, "c"), "text:a | error:1002"},
        // Fragmentation
        {"Hel and lo", SV, C(1, "Hel") + C(F, "lo"), "text:Hello"},
        {"Hel and lo from a server", CL, "\x01\x03Hel\x80\x02lo"s, "text:Hello"},
        {"ping between fragments", SV, C(1, "Hel") + C(F | 9, "p") + C(0, "l") + C(F | 10, "q") + C(F, "o"),
         "ping:p | pong:q | text:Hello"},
        {"empty fragments", SV, C(2, "") + C(0, "") + C(F, ""), "binary:"},
        {"continuation without a message", SV, C(F, "x"), "error:1002"},
        {"text inside a fragmented message", SV, C(1, "a") + C(F | 1, "b"), "error:1002"},
        {"binary inside a fragmented message", SV, C(1, "a") + C(2, "b"), "error:1002"},
        {"close inside a fragmented message", SV, C(1, "a") + C(F | 8, Code(1000)), "close:1000:"},
        // UTF-8
        {"Greek", SV, C(F | 1, "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5"), "text:\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5"},
        {"character across fragments", SV, C(1, "\xf0\x9f") + C(0, "\x98") + C(F, "\x80"), "text:\xf0\x9f\x98\x80"},
        {"last code point", SV, C(F | 1, "\xf4\x8f\xbf\xbf"), "text:\xf4\x8f\xbf\xbf"},
        {"byte FF", SV, C(F | 1, "ab\xff"), "error:1007"},
        {"overlong slash", SV, C(F | 1, "\xc0\xaf"), "error:1007"},
        {"overlong three bytes", SV, C(F | 1, "\xe0\x80\xaf"), "error:1007"},
        {"surrogate", SV, C(F | 1, "\xed\xa0\x80"), "error:1007"},
        {"past U+10FFFF", SV, C(F | 1, "\xf4\x90\x80\x80"), "error:1007"},
        {"character cut at the end", SV, C(F | 1, "a\xce"), "error:1007"},
        {"character cut at the last fragment", SV, C(1, "a") + C(F, "\xe1\xbd"), "error:1007"},
        {"wrong byte in a later fragment", SV, C(1, "ok") + C(0, "\x80") + C(F, "z"), "error:1007"},
        {"binary is not UTF-8", SV, C(F | 2, "\xff\xc0"), "binary:\xff\xc0"},
        // Close handling
        {"close without code", SV, C(F | 8, ""), "close:1005:"},
        {"close 1000", SV, C(F | 8, Code(1000)), "close:1000:"},
        {"close with reason", CL, S(F | 8, Code(1001) + "bye"), "close:1001:bye"},
        {"close of 1 byte", SV, C(F | 8, "\x03"), "error:1002"},
        {"close with a bad reason", SV, C(F | 8, Code(1000) + "\xce"), "error:1007"},
        {"nothing after a close", SV, C(F | 8, Code(1000)) + C(F | 1, "a") + "junk", "close:1000:"},
        {"nothing after a violation", SV, C(F | 3, "") + C(F | 1, "a"), "error:1002"},
        // Limits (16-byte messages)
        {"message at the limit", SV, C(F | 2, std::string(16, 'x')), "binary:xxxxxxxxxxxxxxxx", 16},
        {"frame over the message limit", SV, C(F | 2, std::string(17, 'x')), "error:1009", 16},
        {"fragments over the message limit", SV, C(2, std::string(10, 'x')) + C(F, std::string(7, 'x')), "error:1009", 16},
        {"frame over the frame limit", SV, C(2, std::string(9, 'x')) + C(F, ""), "error:1009", 16, 8},
        {"2^62 bytes announced", SV, "\x82\xff\x40\0\0\0\0\0\0\0mask"s, "error:1009", 16},
        {"control frames past the limit", SV, C(F | 9, k125) + C(F | 1, ""), "ping:" + Describe(k125) + " | text:", 16},
    };
    // Each reserved opcode is followed by a sound text frame; that frame's absence from the events
    // shows decoding stopped at the bad one.
    for (int op : {3, 4, 5, 6, 7, 0xB, 0xC, 0xD, 0xE, 0xF})
        cases.push_back({"reserved opcode", SV, C(F | op, "") + C(F | 1, "a"), "error:1002"});
    // Close codes the decoder must accept, reported as the code with an empty reason.
    for (int code : {1000, 1001, 1002, 1003, 1007, 1010, 1011, 1014, 3000, 4999})
        cases.push_back({"valid close code", SV, C(F | 8, Code(code)), "close:" + std::to_string(code) + ":"});
    // Close codes the decoder must reject as a protocol error (1002) rather than report as a
    // close.
    for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535})
        cases.push_back({"invalid close code", SV, C(F | 8, Code(code)), "error:1002"});
    // Lengths at each length-form boundary: 125 is the last 7-bit length, 126 the first 16-bit,
    // 65535 the last 16-bit and 65536 the first 64-bit.
    for (size_t n : {0, 125, 126, 65535, 65536}) {
        std::string payload(n, 'x');
        // Cycling letters rather than one repeated byte, so a misplaced or reordered byte changes
        // the hash Describe shows.
        for (size_t i = 0; i < n; i++) payload[i] = static_cast<char>('a' + i % 26);
        cases.push_back({"binary length", SV, C(F | 2, payload), "binary:" + Describe(payload)});
        // Three fragments of n/3, n/3 and the rest: for 125 that is 41, 41 and 43 bytes; for 0 all
        // three are empty, so the empty first fragment must still be reported as a first slice.
        cases.push_back({"text in three fragments with pings", SV,
                         C(1, payload.substr(0, n / 3)) + C(F | 9, "p") + C(0, payload.substr(n / 3, n / 3)) +
                             C(F | 9, "") + C(F, payload.substr(2 * (n / 3))),
                         "ping:p | ping: | text:" + Describe(payload)});
        // The same payloads unmasked in the client role, so both unmask paths see every length
        // form.
        cases.push_back({"unmasked binary length", CL, S(F | 2, payload), "binary:" + Describe(payload)});
    }
    return cases;
}

// Eight passes per row: whole, byte by byte and six seeded random cuttings; every one must give
// the same events.
TEST(WebSocketDecode, EveryCaseDecodesAlikeWholeByteByByteAndAtRandomCuts) {
    for (const DecodeCase& c : DecodeCases()) {
        for (unsigned cut = 0; cut < 8; cut++) {
            if (cut == 1 && c.wire.size() > 70000) continue;  // one pass of the long ones byte by byte is enough
            EXPECT_EQ(c.expect, Decode(c.role, c.wire, cut, c.maxMessage, c.maxFrame)) << c.name << ", cut " << cut;
        }
    }
}

// Each wire is a truncated prefix fed byte by byte with a 16-byte message limit, so the error must
// be reported from the bytes already seen, without waiting for a payload that never comes.
TEST(WebSocketDecode, FailuresComeAtTheFirstWrongByteAndBeforeAnOversizedPayload) {
    struct {
        std::string wire;
        std::string expect;
    } cases[] = {
        {C(F | 1, "a\xff" + std::string(10, 'b')).substr(0, 8), "error:1007"},   // header, mask, "a", 0xFF
        {C(F | 2, std::string(17, 'x')).substr(0, 6), "error:1009"},              // the header alone
        {C(2, std::string(10, 'x')) + C(F, std::string(7, 'x')).substr(0, 6), "error:1009"},
        {C(F | 1, std::string(12, 'x')).substr(0, 9), ""},                        // a sound prefix is no failure
    };
    // The last row is a 2-byte header, 4-byte mask and 3 of 12 payload bytes: no event, and
    // Stopped() stays false, so Decode adds nothing.
    for (const auto& c : cases) EXPECT_EQ(c.expect, Decode(SV, c.wire, 1, 16)) << Describe(c.wire);
}

// The header is split across two feeds, yet the single slice points at wire[6], just past the 2
// header and 4 mask bytes, and reads as plain text, so the codec hands back the fed buffer
// rewritten rather than a copy.
TEST(WebSocketDecode, SlicesAreUnmaskedInPlaceInTheFedBlock) {
    struct Sink : IWebSocketSink {
        void WsData(int, char* d, size_t n, bool, bool) override { slices.push_back({d, n}); }
        void WsPing(const char*, size_t) override {}
        void WsClose(int, const char*, size_t) override {}
        void WsError(int, const char*) override {}
        std::vector<std::pair<char*, size_t>> slices;
    } sink;
    CWebSocketCodec codec(SV, &sink, 1 << 20);
    std::string wire = C(F | 1, "Hello");
    codec.Feed(&wire[0], 3);
    codec.Feed(&wire[3], wire.size() - 3);
    ASSERT_EQ(1u, sink.slices.size());
    EXPECT_EQ(&wire[6], sink.slices[0].first);
    EXPECT_EQ("Hello", std::string(sink.slices[0].first, sink.slices[0].second));
}

// Every row is fed in two pieces at every cut point from 0 to its full length; it counts as valid
// only if both feeds succeed and Complete() then holds.
TEST(WebSocketUtf8, StreamingCheckAgreesAtEveryCut) {
    struct {
        std::string text;
        bool valid;
    } cases[] = {{"", true}, {"plain ascii text longer than eight", true}, {"\xc2\x80\xdf\xbf", true},
                 {"\xe0\xa0\x80\xef\xbf\xbf", true}, {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},
                 {"\xc1\xbf", false}, {"\xe0\x9f\xbf", false}, {"\xed\xbf\xbf", false}, {"\xf0\x8f\xbf\xbf", false},
                 {"\xf5\x80\x80\x80", false}, {"\x80", false}, {"\xce", false}, {"abcdefgh\xce\xba\xce", false}};
    for (const auto& c : cases) {
        for (size_t cut = 0; cut <= c.text.size(); cut++) {
            CUtf8Check check;
            // && skips the second feed once the first has failed, so fed is false from the first
            // bad piece on.
            bool fed = check.Feed(c.text.data(), cut) && check.Feed(c.text.data() + cut, c.text.size() - cut);
            EXPECT_EQ(c.valid, fed && check.Complete()) << Describe(c.text) << " cut at " << cut;
            // Failed() tracks only a refused feed: a character left unfinished at the end, as in
            // the last two rows, passes both feeds and is caught by Complete() alone.
            EXPECT_EQ(!fed, check.Failed());
        }
    }
}

// Encodes one binary payload as a server and as a client and checks they differ only by the mask
// bit and the 4-byte key, and that each decodes back in the opposite role.
TEST(WebSocketEncode, HeadersAreShortestServerFramesUnmaskedClientFramesMaskedAndDecodeBack) {
    struct {
        size_t length;
        std::string head;  // of a binary frame from a server
    } cases[] = {{0, "\x82\x00"s}, {125, "\x82\x7d"s}, {126, "\x82\x7e\x00\x7e"s}, {65535, "\x82\x7e\xff\xff"s},
                 {65536, "\x82\x7f\0\0\0\0\0\x01\0\0"s}};
    for (const auto& c : cases) {
        std::string payload(c.length, 'z');
        CBuffer server, client;
        Recorder sink;
        CWebSocketCodec(SV, &sink, 1 << 20).AppendFrame(&server, WS_OP_BINARY, payload.data(), payload.size());
        CWebSocketCodec(CL, &sink, 1 << 20).AppendFrame(&client, WS_OP_BINARY, payload.data(), payload.size());
        std::string s(static_cast<char*>(server.Data()), server.Length());
        std::string m(static_cast<char*>(client.Data()), client.Length());
        EXPECT_EQ(c.head + payload, s) << c.length;
        // The client frame is exactly four bytes longer: the masking key.
        ASSERT_EQ(s.size() + 4, m.size()) << c.length;
        EXPECT_EQ(c.head[0], m[0]);
        EXPECT_EQ(static_cast<char>(c.head[1] | 0x80), m[1]);
        // Compares the extended length bytes; for lengths 0 and 125 the head has none and the
        // comparison is empty.
        EXPECT_EQ(c.head.substr(2), m.substr(2, c.head.size() - 2));
        EXPECT_EQ("binary:" + Describe(payload), Decode(SV, m, 0));
        EXPECT_EQ("binary:" + Describe(payload), Decode(CL, s, 0));
    }
}

TEST(WebSocketEncode, EveryClientFrameGetsAFreshMask) {
    Recorder sink;
    CWebSocketCodec client(CL, &sink, 1 << 20);
    std::vector<std::string> masks;
    for (int i = 0; i < 600; i++) {  // past one refill of the mask pool
        unsigned char header[WS_MAX_HEADER], mask[4];
        // A 1-byte client text header is 6 bytes: 2 of header and 4 of key, and the key handed
        // back must be the one written into the header.
        ASSERT_EQ(6u, client.EncodeHeader(header, WS_OP_TEXT, true, 1, mask));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(mask), 4), std::string(reinterpret_cast<char*>(header) + 2, 4));
        masks.emplace_back(reinterpret_cast<char*>(mask), 4);
    }
    std::sort(masks.begin(), masks.end());
    // At least 591 distinct keys out of 600 leaves room for a few chance repeats while catching a
    // key reused across frames.
    EXPECT_GT(std::unique(masks.begin(), masks.end()) - masks.begin(), 590);
}

// The reason is cut so the close payload fits 125 bytes: 200 'r' become 123 after the 2 code
// bytes. In the last row 100 'a' leave 23 bytes, which hold seven 3-byte characters (21), so the
// eighth is dropped whole and the payload is 123 (0x7b).
TEST(WebSocketEncode, CloseFramesCarryCodeAndAReasonCutAtACharacter) {
    Recorder sink;
    CWebSocketCodec server(SV, &sink, 1 << 20);
    struct {
        int code;
        std::string reason;
        std::string wire;
    } cases[] = {{0, "ignored", "\x88\x00"s},
                 {1000, "bye", "\x88\x05\x03\xe8"s + "bye"},
                 {1001, std::string(200, 'r'), "\x88\x7d\x03\xe9"s + std::string(123, 'r')},
                 {1011, std::string(100, 'a') + "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac",
                  "\x88\x7b\x03\xf3"s + std::string(100, 'a') + "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"}};
    for (const auto& c : cases) {
        CBuffer out;
        // Code 0 produces an empty close payload and the reason is not written.
        server.AppendClose(&out, c.code, c.reason.c_str());
        std::string wire(static_cast<char*>(out.Data()), out.Length());
        EXPECT_EQ(c.wire, wire) << c.code;
        // Decoded by a client byte by byte, each frame gives back its code and cut reason; the
        // empty one decodes as 1005.
        EXPECT_EQ(c.code == 0 ? "close:1005:" : "close:" + std::to_string(c.code) + ":" + c.wire.substr(4),
                  Decode(CL, wire, 1));
    }
}

TEST(WebSocketEncodeDeathTest, ControlFrameOver125BytesStops) {
    Recorder sink;
    CWebSocketCodec codec(SV, &sink, 1 << 20);
    CBuffer out;
    // AppendFrame asserts that a control payload is at most 125 bytes; the expected text is that
    // debug assertion's message naming websocket.cpp.
    EXPECT_DEATH(codec.AppendFrame(&out, WS_OP_PING, k126.data(), k126.size()),
                 "Debug assert failed on line [0-9]+ of common/src/network/websocket.cpp");
}

// ---------------------------------------------------------------------------
// The opening handshake

HttpHeader_t Head(const std::string& lines) {
    HttpHeader_t header;
    // Splits on '\n', with no newline needed after the last line; every line must contain ": ",
    // and the name and value go into the header map as given.
    for (size_t at = 0; at < lines.size();) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        std::string line = lines.substr(at, end - at);
        size_t colon = line.find(": ");
        header[line.substr(0, colon).c_str()] = line.substr(colon + 2).c_str();
        at = end + 1;
    }
    return header;
}

// kV13 has no trailing newline, so it comes last or is followed by "\n" and another field, as the
// Content-Length and extension rows do.
const std::string kHost = "Host: server.example.com\n", kUp = "Upgrade: websocket\nConnection: Upgrade\n",
                  kKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\n", kV13 = "Sec-WebSocket-Version: 13";

// The rows fix the order of the checks: the method comes first (POST on HTTP/1.0 is still 405),
// then the version and Host, then Upgrade and Connection, then the WebSocket version before the
// key, then any body.
TEST(WebSocketHandshake, UpgradeChecksInTheirOrder) {
    struct {
        const char* name;
        const char* method;
        HttpVersion_t version;
        std::string fields;
        int body;
        WsUpgrade_t expect;
    } cases[] = {
        {"the RFC's request", "GET", HTTP_1_1, kHost + kUp + kKey + kV13, 0, WS_UPGRADE_OK},
        {"mixed case, browser list", "GET", HTTP_1_1,
         "hOST: x\nupgrade: WebSocket\nCONNECTION: keep-alive, Upgrade\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\n"
         "SEC-WEBSOCKET-VERSION: 13", 0, WS_UPGRADE_OK},
        {"extensions offered", "GET", HTTP_1_1, kHost + kUp + kKey + kV13 + "\nSec-WebSocket-Extensions: permessage-deflate", 0, WS_UPGRADE_OK},
        {"Content-Length 0", "GET", HTTP_1_1, kHost + kUp + kKey + kV13 + "\nContent-Length: 0", 0, WS_UPGRADE_OK},
        {"POST", "POST", HTTP_1_1, kHost + kUp + kKey + kV13, 0, WS_UPGRADE_BAD_METHOD},
        {"POST on HTTP/1.0 without Upgrade", "POST", HTTP_1_0, kHost + kKey + kV13, 0, WS_UPGRADE_BAD_METHOD},
        {"HTTP/1.0", "GET", HTTP_1_0, kHost + kUp + kKey + kV13, 0, WS_UPGRADE_BAD_REQUEST},
        {"no Host", "GET", HTTP_1_1, kUp + kKey + kV13, 0, WS_UPGRADE_BAD_REQUEST},
        {"no Host nor Upgrade", "GET", HTTP_1_1, kKey + kV13, 0, WS_UPGRADE_BAD_REQUEST},
        {"no Upgrade", "GET", HTTP_1_1, kHost + "Connection: Upgrade\n" + kKey + kV13, 0, WS_UPGRADE_NOT_WEBSOCKET},
        {"Upgrade h2c", "GET", HTTP_1_1, kHost + "Upgrade: h2c\nConnection: Upgrade\n" + kKey + kV13, 0, WS_UPGRADE_NOT_WEBSOCKET},
        {"Connection keep-alive", "GET", HTTP_1_1, kHost + "Upgrade: websocket\nConnection: keep-alive\n" + kKey + kV13, 0,
         WS_UPGRADE_NOT_WEBSOCKET},
        {"no Upgrade, version 8", "GET", HTTP_1_1, kHost + kKey + "Sec-WebSocket-Version: 8", 0, WS_UPGRADE_NOT_WEBSOCKET},
        {"version 8", "GET", HTTP_1_1, kHost + kUp + kKey + "Sec-WebSocket-Version: 8", 0, WS_UPGRADE_BAD_VERSION},
        {"no version", "GET", HTTP_1_1, kHost + kUp + kKey, 0, WS_UPGRADE_BAD_VERSION},
        {"version 8, no key", "GET", HTTP_1_1, kHost + kUp + "Sec-WebSocket-Version: 8", 0, WS_UPGRADE_BAD_VERSION},
        {"no key", "GET", HTTP_1_1, kHost + kUp + kV13, 0, WS_UPGRADE_BAD_REQUEST},
        {"15-byte key", "GET", HTTP_1_1, kHost + kUp + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\n" + kV13, 0, WS_UPGRADE_BAD_REQUEST},
        {"17-byte key", "GET", HTTP_1_1, kHost + kUp + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA=\n" + kV13, 0, WS_UPGRADE_BAD_REQUEST},
        {"key not base64", "GET", HTTP_1_1, kHost + kUp + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA!!==\n" + kV13, 0, WS_UPGRADE_BAD_REQUEST},
        {"a body", "GET", HTTP_1_1, kHost + kUp + kKey + kV13, 5, WS_UPGRADE_BAD_REQUEST},
        {"Content-Length 5", "GET", HTTP_1_1, kHost + kUp + kKey + kV13 + "\nContent-Length: 5", 0, WS_UPGRADE_BAD_REQUEST},
        {"Transfer-Encoding", "GET", HTTP_1_1, kHost + kUp + kKey + kV13 + "\ntransfer-encoding: chunked", 0, WS_UPGRADE_BAD_REQUEST},
    };
    // body is passed separately from the fields, so a 5-byte body is refused even without a
    // Content-Length field.
    for (const auto& c : cases) EXPECT_EQ(c.expect, WsCheckUpgrade(c.version, c.method, Head(c.fields), c.body)) << c.name;
    int statuses[] = {101, 405, 426, 426, 400};
    // statuses is indexed by the enum value, from WS_UPGRADE_OK at index 0 to
    // WS_UPGRADE_BAD_REQUEST; both 426 entries follow the refusal texts below.
    for (int r = WS_UPGRADE_OK; r <= WS_UPGRADE_BAD_REQUEST; r++) EXPECT_EQ(statuses[r], WsUpgradeStatus(WsUpgrade_t(r)));
}

// The buffer's bytes as a string, so exact texts compare with readable failure output.
std::string Text(const CBuffer& b) { return std::string(static_cast<char*>(b.Data()), b.Length()); }

TEST(WebSocketHandshake, TextsAreExactCrLfLines) {
    EXPECT_STREQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", WsAcceptKey("dGhlIHNhbXBsZSBub25jZQ==").Ptr());
    CBuffer accept, plain, request, r400, r405, r426u, r426v;
    WsAppendAccept(&accept, "dGhlIHNhbXBsZSBub25jZQ==", "chat");
    WsAppendAccept(&plain, "dGhlIHNhbXBsZSBub25jZQ==", "");
    WsAppendRequest(&request, "h:80", "/ws?a=1", "dGhlIHNhbXBsZSBub25jZQ==", "http://o", "chat, v2");
    WsAppendRefusal(&r400, 400);
    WsAppendRefusal(&r405, 405);
    WsAppendRefusal(&r426u, 426, WS_UPGRADE_NOT_WEBSOCKET);
    WsAppendRefusal(&r426v, 426, WS_UPGRADE_BAD_VERSION);
    // Every refusal ends with Connection: close and an empty body.
    const std::string up = "Upgrade: websocket\r\nConnection: Upgrade\r\n", end = "Connection: close\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ("HTTP/1.1 101 Switching Protocols\r\n" + up + "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
              "Sec-WebSocket-Protocol: chat\r\n\r\n", Text(accept));
    EXPECT_EQ("HTTP/1.1 101 Switching Protocols\r\n" + up + "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", Text(plain));
    EXPECT_EQ("GET /ws?a=1 HTTP/1.1\r\nHost: h:80\r\n" + up + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\nOrigin: http://o\r\nSec-WebSocket-Protocol: chat, v2\r\n\r\n", Text(request));
    EXPECT_EQ("HTTP/1.1 400 Bad Request\r\n" + end, Text(r400));
    EXPECT_EQ("HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\n" + end, Text(r405));
    EXPECT_EQ("HTTP/1.1 426 Upgrade Required\r\nUpgrade: websocket\r\n" + end, Text(r426u));
    EXPECT_EQ("HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n" + end, Text(r426v));
    // Two fresh keys must differ, and a fresh key must pass the server's own upgrade check, so its
    // length and base64 form agree with WsCheckUpgrade.
    CString a = WsNewKey(), b = WsNewKey();
    EXPECT_STRNE(a.Ptr(), b.Ptr());
    EXPECT_EQ(WS_UPGRADE_OK, WsCheckUpgrade(HTTP_1_1, "GET", Head(kHost + kUp + kV13 + "\nSec-WebSocket-Key: " + a.Ptr()), 0));
}

TEST(WebSocketHandshake, OfferedProtocolsAndTheServersAnswer) {
    // Items are split at commas and trimmed, empty ones are dropped, and both field lines are read
    // in order, whatever their case, giving three names.
    CVector<CString> offered = WsOfferedProtocols(Head("Sec-WebSocket-Protocol: chat , ,superchat\nsec-websocket-protocol: v2"));
    ASSERT_EQ(3, offered.Count());
    EXPECT_STREQ("chat", offered[0].Ptr());
    EXPECT_STREQ("superchat", offered[1].Ptr());
    EXPECT_STREQ("v2", offered[2].Ptr());
    // The values' case differs from the request's ("WebSocket", "upgrade"), so accepting it shows
    // the client check compares them case-insensitively.
    const std::string ok = "Upgrade: WebSocket\nConnection: upgrade\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    struct {
        const char* name;
        int code;
        std::string fields;
        const char* offered;
        bool expect;
        const char* protocol;
    } cases[] = {
        {"plain accept", 101, ok, "", true, ""},
        {"offered protocol chosen", 101, ok + "\nSec-WebSocket-Protocol: superchat", "chat, superchat", true, "superchat"},
        {"no protocol chosen", 101, ok, "chat", true, ""},
        {"protocol not offered", 101, ok + "\nSec-WebSocket-Protocol: other", "chat", false, ""},
        {"protocol without offer", 101, ok + "\nSec-WebSocket-Protocol: chat", "", false, ""},
        {"an extension", 101, ok + "\nSec-WebSocket-Extensions: permessage-deflate", "", false, ""},
        {"status 200", 200, ok, "", false, ""},
        {"wrong accept", 101, "Upgrade: websocket\nConnection: Upgrade\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo", "", false, ""},
        {"no Upgrade", 101, "Connection: Upgrade\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "", false, ""},
        {"no Connection", 101, "Upgrade: websocket\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "", false, ""},
    };
    for (const auto& c : cases) {
        // Preset to "stale" so each row shows the output is overwritten: with the chosen protocol,
        // or with "" when none is chosen or the answer is refused.
        CString protocol = "stale";
        EXPECT_EQ(c.expect, WsCheckAccept(c.code, Head(c.fields), "dGhlIHNhbXBsZSBub25jZQ==", c.offered, &protocol)) << c.name;
        EXPECT_STREQ(c.protocol, protocol.Ptr()) << c.name;
    }
}

}  // namespace
