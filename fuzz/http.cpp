// libFuzzer target: one byte stream of requests and responses into the HTTP
// parser, through CHttpManager, twice: in one block, and cut into pieces at
// points the input picks with a dispatch after some pieces (single bytes for
// short streams). Framing must not depend on the cuts, so both runs must
// deliver the same messages and failure; a parser that goes on parsing
// must hold fewer than HTTP_MAX_HEAD unconsumed bytes between blocks, no
// body may exceed the maximum body size, and the body memory must come back
// to zero. Like the connection manager, the runs hand no block to a paused
// connection: they dispatch until it is read again. Input: byte 0 picks the
// maximum body size (low six bits, 0 for the default) and, with both high
// bits set, repeats the stream's last eight bytes past the head bound; byte
// 1 seeds the cut points and, with its high bit set, makes the body memory
// bound tiny, with the next one, makes the owner take the connection over
// at a message that switches protocols (the bytes after it, unparsed and
// later, must be the same whatever the cuts); the rest is the stream.
//
// Then the stream's first bytes become the body of requests whose framing
// fields are spelled in ways the input picks (name case, blanks and tabs
// around values, LF or CR LF, chunk sizes and extensions): every legal
// spelling frames the same body and the request after it; an illegal one is
// one parse error and nothing else, whatever the body holds.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/src/cbase.h"
#include "common/src/network/http.h"
#include "common/src/osutils.h"
#include "fuzz/fuzzinit.h"
#include "tests/support/fakeconnectionmanager.h"

namespace {


std::string Render(const HttpHeader_t& header, const CBuffer& body) {
    std::string s;
    for (int i = 0; i < header.Count(); i++) {
        s += header.Key(i).Ptr();
        s += '\n';
        s += header.Value(i).Ptr();
        s += '\n';
    }
    s.append(static_cast<const char*>(body.Data()), static_cast<size_t>(body.Length()));
    return s;
}

// The switch of protocols as this target reads it, apart from the parser's
// own reading: a 101, or a request with "Upgrade" and "upgrade" as one
// element of its "Connection" list.
bool AsksUpgrade(bool request, int code, const HttpHeader_t& header) {
    if (!request) return code == 101;
    const CString* pConnection = HttpFindField(header, "Connection");
    if (HttpFindField(header, "Upgrade") == nullptr || pConnection == nullptr) return false;
    std::string list = pConnection->Ptr();
    for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string element = list.substr(start, comma - start);
        while (!element.empty() && (element[0] == ' ' || element[0] == '\t')) element.erase(0, 1);
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.pop_back();
        for (char& c : element) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (element == "upgrade") return true;
        start = comma + 1;
    }
    return false;
}

// Delivers as text; a switch of protocols either goes on as HTTP or, with
// bTake, takes the connection over: from then on everything is raw bytes,
// the unparsed ones first, which must be the same whatever the cuts.
class Owner : public IHttpCallback {
public:
    void HttpParseError(HConnection h) override {
        const char* why = pManager->GetParseFailure(h);
        if (why == nullptr) abort();
        out.push_back(std::string("E") + why);
    }
    void HttpResponse(HConnection h, HttpVersion_t v, int code, CString phrase, const HttpHeader_t& header,
                      const CBuffer& body) override {
        Check(body);
        out.push_back("S" + std::to_string(v) + " " + std::to_string(code) + " " + phrase.Ptr() + "\n" +
                      Render(header, body));
        Decide(h, AsksUpgrade(false, code, header));
    }
    void HttpRequest(HConnection h, HttpVersion_t v, CString method, CString uri, const HttpHeader_t& header,
                     const CBuffer& body) override {
        Check(body);
        out.push_back("Q" + std::to_string(v) + " " + method.Ptr() + " " + uri.Ptr() + "\n" + Render(header, body));
        Decide(h, AsksUpgrade(true, 0, header));
    }
    void Decide(HConnection h, bool upgrade) {
        if (!upgrade || !bTake) {
            pManager->GoOn(h);
            return;
        }
        CBuffer unparsed;
        if (!pManager->TakeOver(h, &unparsed)) abort();
        bTaken = true;
        raw.assign(static_cast<const char*>(unparsed.Data()), static_cast<size_t>(unparsed.Length()));
    }
    void Check(const CBuffer& body) {
        if (body.Length() > pManager->GetMaxBodySize()) abort();
    }

    CHttpManager* pManager = nullptr;
    std::vector<std::string> out;
    bool bTake = false;
    bool bTaken = false;
    std::string raw;  // the taken connection's bytes
};

HConnection kConnection = reinterpret_cast<HConnection>(1);

void Feed(CHttpManager& manager, CFakeConnectionManager& transport, Owner& owner, const std::string& piece) {
    std::string copy = piece;  // the manager's receive buffer may be changed in place
    bool taken = owner.bTaken;
    manager.ClientData(kConnection, &copy[0], static_cast<int>(copy.size()));  // ignored once taken
    if (taken) owner.raw += piece;
    if (manager.GetBodyMemory() > manager.GetMaxBodySize()) abort();
    while (transport.AnyPaused()) manager.Dispatch();
    if (manager.GetBufferedBytes(kConnection) >= HTTP_MAX_HEAD) abort();
}

std::vector<std::string> Run(const std::string& stream, int maxBody, uint32_t seed, bool cut) {
    CFakeConnectionManager transport;
    Owner owner;
    CHttpManager manager(&transport, &owner);
    owner.pManager = &manager;
    owner.bTake = (seed & 0x40) != 0;
    if (maxBody > 0) manager.SetMaxBodySize(maxBody);
    if (seed & 0x80) manager.SetMaxBodyMemory(seed & 7);
    manager.ClientConnect(kConnection);
    if (!cut) {
        if (!stream.empty()) Feed(manager, transport, owner, stream);
    } else {
        uint32_t state = seed * 2654435761u + 1;
        for (size_t at = 0; at < stream.size();) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // Short streams go byte by byte; others in pieces of 1 to 4096.
            size_t length = stream.size() < 512 ? 1 : 1 + state % (1u << ((state >> 20) % 13));
            if (length > stream.size() - at) length = stream.size() - at;
            Feed(manager, transport, owner, stream.substr(at, length));
            at += length;
            if (state & 0x100) manager.Dispatch();
        }
    }
    // Messages completed by a resumed parser wait for the next dispatch.
    size_t delivered;
    do {
        delivered = owner.out.size();
        manager.Dispatch();
    } while (owner.out.size() != delivered || transport.AnyPaused());
    manager.ClientDisconnect(kConnection, false, -1);
    if (manager.GetBodyMemory() != 0) abort();
    if (owner.bTaken) owner.out.push_back("T" + owner.raw);
    return owner.out;
}

// ---------------------------------------------------------------------------
// Spellings of the framing fields.

struct Picker {
    uint32_t state;
    uint32_t Next(uint32_t n) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state % n;
    }
    const char* Of(std::initializer_list<const char*> choices) {
        return choices.begin()[Next(static_cast<uint32_t>(choices.size()))];
    }
};

std::string Name(Picker& pick, const char* name) {
    std::string s = name;
    for (char& c : s) {
        if (pick.Next(2)) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string Blanks(Picker& pick) { return pick.Of({"", "", " ", "\t", " \t "}); }
std::string End(Picker& pick) { return pick.Of({"\r\n", "\n"}); }

std::string Field(Picker& pick, const char* name, const std::string& value) {
    return Name(pick, name) + ":" + Blanks(pick) + value + Blanks(pick) + End(pick);
}

// A message framing body in a legal spelling the picker chooses: a request
// with a length, or a chunked response.
std::string LegalMessage(Picker& pick, const std::string& body) {
    std::string other = pick.Next(2) ? Field(pick, "x-other", "a, b") : "";
    if (pick.Next(2)) {
        std::string n = std::to_string(body.size());
        std::string value = pick.Next(2) ? n : pick.Next(2) ? "00" + n : n + "," + Blanks(pick) + n;
        return "POST /f HTTP/1.1" + End(pick) + other + Field(pick, "content-length", value) + End(pick) + body;
    }
    std::string coding = pick.Of({"chunked", "Chunked", "CHUNKED"});
    std::string text = "HTTP/1.1 200 OK" + End(pick) + other + Field(pick, "transfer-encoding", coding) + End(pick);
    for (size_t at = 0; at < body.size();) {
        size_t length = 1 + pick.Next(static_cast<uint32_t>(body.size() - at));
        char size[16];
        snprintf(size, sizeof size, pick.Next(2) ? "%zx" : "%zX", length);
        text += std::string(pick.Of({"", "0"})) + size + pick.Of({"", " ", ";e", ";e=1", " ;e=\"v\""}) + End(pick);
        text += body.substr(at, length) + End(pick);
        at += length;
    }
    text += std::string(pick.Of({"0", "000"})) + End(pick);
    if (pick.Next(2)) text += Field(pick, "content-length", "99");  // a trailer never frames
    return text + End(pick);
}

// A head no reader may frame: one parse error, whatever follows.
std::string IllegalRequest(Picker& pick, const std::string& body) {
    std::string n = std::to_string(body.size());
    std::string fields = pick.Of({"Content-Length : ", "Content-Length\t:", " Content-Length: ", "Content-Length: +",
                                  "Content-Length: 9999, ", "Transfer-Encoding: chunked\r\nContent-Length: ",
                                  "X: y\r\n\tContent-Length: ", "Content-Length: 0x", "Content-Length: \r"});
    return "POST /f HTTP/1.1\r\n" + fields + n + End(pick) + End(pick) + body;
}

class BodyOwner : public IHttpCallback {
public:
    void HttpParseError(HConnection) override { out.push_back("E"); }
    void HttpResponse(HConnection, HttpVersion_t, int, CString, const HttpHeader_t&, const CBuffer& body) override {
        Add("/f", body);
    }
    void HttpRequest(HConnection, HttpVersion_t, CString, CString uri, const HttpHeader_t&, const CBuffer& body) override {
        Add(uri.Ptr(), body);
    }
    void Add(const std::string& uri, const CBuffer& body) {
        out.push_back(uri + " " + std::string(static_cast<const char*>(body.Data()), static_cast<size_t>(body.Length())));
    }
    std::vector<std::string> out;
};

void CheckSpellings(const std::string& body, uint32_t seed) {
    Picker pick{seed * 2654435761u + 7};
    for (int round = 0; round < 4; round++) {
        bool legal = round < 3;
        std::string wire = legal ? LegalMessage(pick, body) : IllegalRequest(pick, body);
        wire += "GET /next HTTP/1.1\r\n\r\n";
        CFakeConnectionManager transport;
        BodyOwner owner;
        CHttpManager manager(&transport, &owner);
        manager.ClientConnect(kConnection);
        for (size_t at = 0; at < wire.size();) {
            size_t length = 1 + pick.Next(64);
            std::string piece = wire.substr(at, length);
            manager.ClientData(kConnection, &piece[0], static_cast<int>(piece.size()));
            at += piece.size();
        }
        manager.Dispatch();
        manager.ClientDisconnect(kConnection, false, -1);
        std::vector<std::string> want = {"/f " + body, "/next "};
        if (!legal) want = {"E"};
        if (owner.out != want) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInitOnce();
    if (size < 2) return 0;
    int maxBody = (data[0] & 0x3F) * 4;
    std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
    if ((data[0] & 0xC0) == 0xC0 && !stream.empty()) {
        // The stream's last few bytes again and again: one line, head or
        // body long enough to meet the bounds, not thousands of messages.
        std::string unit = stream.substr(stream.size() > 8 ? stream.size() - 8 : 0);
        while (stream.size() <= static_cast<size_t>(HTTP_MAX_HEAD)) stream += unit;
    }
    if (Run(stream, maxBody, data[1], false) != Run(stream, maxBody, data[1], true)) abort();
    CheckSpellings(stream.substr(0, 256), data[1] | (static_cast<uint32_t>(size) << 8));
    return 0;
}
