// libFuzzer target: one byte stream into the WebSocket decoder, in the
// server role and in the client role, each twice: in one block, and cut
// into pieces at points the input picks. Framing must not depend on the
// cuts, so both runs must report the same messages, controls and stop; no
// callback may follow the stop; every data slice must lie within the block
// fed; no message may pass its bound; and every completed text message (and
// the stream itself, as text) must be judged by the streaming UTF-8 check as
// a plain whole-buffer decode of code points judges it. Every message a
// server role completes is then sent back by a client role's encoder and
// must decode to itself. Input: byte 0 picks the message bound (low six
// bits; bit 7: 1 MiB) and, with bit 6, a frame bound of half of it; byte 1
// seeds the cuts; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/src/network/websocket.h"
#include "fuzz/fuzzinit.h"

namespace {

// UTF-8 as its definition reads: whole code points, shortest form, no
// surrogates, nothing past U+10FFFF.
bool PlainUtf8(const std::string& s) {
    size_t n = s.size();
    for (size_t i = 0; i < n;) {
        unsigned c = static_cast<unsigned char>(s[i]);
        size_t length;
        uint32_t cp;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + length > n) return false;
        for (size_t k = 1; k < length; k++) {
            unsigned b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if ((length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

struct Event {
    char kind;  // 'T' text, 'B' binary, 'P' ping, 'O' pong, 'C' close, 'E' failure
    int code;
    std::string bytes;
    bool operator==(const Event& o) const { return kind == o.kind && code == o.code && bytes == o.bytes; }
};

class Sink : public IWebSocketSink {
public:
    void WsData(int opcode, char* data, size_t length, bool first, bool last) override {
        Live();
        if (data < block || data + length > block + blockLength) abort();
        if (opcode != WS_OP_TEXT && opcode != WS_OP_BINARY) abort();
        if (first == open || (!first && opcode != openOpcode)) abort();
        open = !last;
        openOpcode = opcode;
        message.append(data, length);
        if (message.size() > maxMessage) abort();
        if (!last) return;
        if (opcode == WS_OP_TEXT && !PlainUtf8(message)) abort();
        events.push_back({opcode == WS_OP_TEXT ? 'T' : 'B', 0, message});
        message.clear();
    }
    void WsPing(const char* data, size_t length) override { Control('P', data, length); }
    void WsPong(const char* data, size_t length) override { Control('O', data, length); }
    void WsClose(int code, const char* reason, size_t length) override {
        Control('C', reason, length);
        events.back().code = code;
        if (!PlainUtf8(events.back().bytes)) abort();
        stopped = true;
    }
    void WsError(int code, const char* reason) override {
        Live();
        if (reason == nullptr || (code != WS_CLOSE_PROTOCOL && code != WS_CLOSE_BAD_DATA && code != WS_CLOSE_TOO_BIG))
            abort();
        events.push_back({'E', code, ""});
        stopped = true;
    }
    void Control(char kind, const char* data, size_t length) {
        Live();
        if (length > static_cast<size_t>(WS_MAX_CONTROL)) abort();
        events.push_back({kind, 0, std::string(data, length)});
    }
    void Live() {
        if (stopped) abort();
    }

    const char* block = nullptr;
    size_t blockLength = 0;
    uint64_t maxMessage = 0;
    bool open = false, stopped = false;
    int openOpcode = 0;
    std::string message;
    std::vector<Event> events;
};

std::vector<Event> Run(WsRole_t role, const std::string& stream, uint64_t maxMessage, uint64_t maxFrame, uint32_t seed,
                       bool cut) {
    Sink sink;
    sink.maxMessage = maxMessage;
    CWebSocketCodec codec(role, &sink, maxMessage, maxFrame);
    std::string copy = stream;  // rewritten in place
    uint32_t state = seed * 2654435761u + 1;
    for (size_t at = 0; at < copy.size();) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        size_t length = !cut ? copy.size() : copy.size() < 256 ? 1 : 1 + state % (1u << ((state >> 20) % 13));
        if (length > copy.size() - at) length = copy.size() - at;
        sink.block = &copy[at];
        sink.blockLength = length;
        codec.Feed(&copy[at], length);
        at += length;
    }
    if (codec.Stopped() != sink.stopped) abort();
    return sink.events;
}

// The messages a client would send for what a server role received, fed
// back to a server role: the encoder's frames decode to the same payloads.
void Echo(const std::vector<Event>& events) {
    Sink unused;
    CWebSocketCodec client(WS_ROLE_CLIENT, &unused, 0);
    CBuffer out;
    std::vector<Event> want;
    for (const Event& e : events) {
        if (e.kind != 'T' && e.kind != 'B' && e.kind != 'P') continue;
        int opcode = e.kind == 'T' ? WS_OP_TEXT : e.kind == 'B' ? WS_OP_BINARY : WS_OP_PING;
        client.AppendFrame(&out, opcode, e.bytes.data(), e.bytes.size());
        want.push_back(e);
    }
    std::string wire(static_cast<const char*>(out.Data()), static_cast<size_t>(out.Length()));
    if (Run(WS_ROLE_SERVER, wire, 1 << 20, 0, 1, false) != want) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInitOnce();
    if (size < 2) return 0;
    uint64_t maxMessage = (data[0] & 0x80) ? 1 << 20 : 1 + (data[0] & 0x3F) * 97u;
    uint64_t maxFrame = (data[0] & 0x40) ? maxMessage / 2 + 1 : 0;
    std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
    for (WsRole_t role : {WS_ROLE_SERVER, WS_ROLE_CLIENT}) {
        std::vector<Event> whole = Run(role, stream, maxMessage, maxFrame, data[1], false);
        if (Run(role, stream, maxMessage, maxFrame, data[1], true) != whole) abort();
        if (role == WS_ROLE_SERVER) Echo(whole);
    }
    CUtf8Check check;
    if ((check.Feed(stream.data(), stream.size()) && check.Complete()) != PlainUtf8(stream)) abort();
    return 0;
}
