// The HTTP engine: the parser fed through CHttpManager over a recording
// transport (every case at several cut sizes, single bytes included), the
// bounds, the dispatch order, the exact bytes of the three send operations,
// and the manager over real loopback sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/src/network/http.h"
#include "tests/support/fakeconnectionmanager.h"
#include "common/src/osutils.h"
#include "tests/common/src/network/nettest.h"

using namespace std::string_literals;

namespace {

// Turns a small integer into a connection handle, so each number stands for its own connection: 1
// is opened by the fixture, 2, 3 and 10 onward by single tests, and 9 is never opened, so lookups
// on it fail (GetProgress false, GetHeldBytes -1).
HConnection Handle(intptr_t n) { return reinterpret_cast<HConnection>(n); }


CBuffer Buf(const std::string& bytes) {
    // The byte count is taken from size(), not from a terminator, so zero bytes inside the string
    // are copied too; the string must fit in an int.
    CBuffer b;
    b.WriteData(bytes.data(), static_cast<int>(bytes.size()));
    return b;
}

// Reads back exactly Length() bytes from Data(), so a body with zero bytes in it is rendered
// whole; it is the inverse of Buf.
std::string Text(const CBuffer& b) { return std::string(static_cast<const char*>(b.Data()), static_cast<size_t>(b.Length())); }

std::string Fields(const HttpHeader_t& header) {
    std::string s = "{";
    // Entries are rendered in index order as {K=V|K=V}; an empty header gives "{}", and keys and
    // values are read through Ptr(), so each ends at its first zero byte.
    for (int i = 0; i < header.Count(); i++) s += (i ? "|" : "") + std::string(header.Key(i).Ptr()) + "=" + header.Value(i).Ptr();
    return s + "}";
}

// Renders each delivery as one line: "REQ GET /x 1 {A=1} body",
// "RESP 200 [OK] 1 {} body", "ERR <failure text>".
class RecordingOwner : public IHttpCallback {
public:
    void HttpParseError(HConnection h) override {
        // The failure text is fetched during the callback itself; "?" stands in when no manager is
        // set or it has no text, so an expected Err line would not match.
        const char* why = pManager ? pManager->GetParseFailure(h) : nullptr;
        Add(h, "ERR " + std::string(why ? why : "?"));
    }
    void HttpResponse(HConnection h, HttpVersion_t v, int code, CString phrase, const HttpHeader_t& header,
                      const CBuffer& body) override {
        // The version goes through std::to_string, so HTTP/1.0 shows as 0 and HTTP/1.1 as 1 in
        // every expected line.
        Add(h, "RESP " + std::to_string(code) + " [" + phrase.Ptr() + "] " + std::to_string(v) + " " + Fields(header) +
                   " " + Text(body));
    }
    void HttpRequest(HConnection h, HttpVersion_t v, CString method, CString uri, const HttpHeader_t& header,
                     const CBuffer& body) override {
        Add(h, "REQ " + std::string(method.Ptr()) + " " + uri.Ptr() + " " + std::to_string(v) + " " + Fields(header) +
                   " " + Text(body));
    }
    void Add(HConnection h, const std::string& line) {
        // Lines and handles grow side by side, so entry i of handles is the connection that
        // produced entry i of lines.
        lines.push_back(line);
        handles.push_back(h);
    }

    // Set after construction because the manager itself takes the owner's address when it is
    // built.
    CHttpManager* pManager = nullptr;
    std::vector<std::string> lines;
    std::vector<HConnection> handles;
};

class Http : public ::testing::Test {
protected:
    Http() : manager(&transport, &owner) {
        // Recording sends keeps each transport send per handle so tests can compare exact bytes;
        // handle 1 is opened here so Feed and Deliver work without further setup.
        transport.bRecordSends = true;
        owner.pManager = &manager;
        manager.ClientConnect(Handle(1));
    }
    // Feeds bytes in pieces of cut bytes (all at once for 0) on handle 1.
    void Feed(const std::string& bytes, size_t cut = 0, HConnection h = Handle(1)) {
        // Cut 0 means one piece; otherwise, for example, 10 bytes at cut 3 go in as pieces of 3,
        // 3, 3 and 1, each its own ClientData call, and empty input makes no call at all.
        if (cut == 0) cut = bytes.size();
        for (size_t at = 0; at < bytes.size(); at += cut) {
            std::string piece = bytes.substr(at, cut);
            manager.ClientData(h, &piece[0], static_cast<int>(piece.size()));
        }
    }
    std::vector<std::string> Deliver() {
        // Dispatch runs the owner callbacks; the swap hands the recorded lines to the caller and
        // leaves the owner empty for the next round, and handles are dropped to stay in step.
        manager.Dispatch();
        std::vector<std::string> out;
        out.swap(owner.lines);
        owner.handles.clear();
        return out;
    }

    // Members are built in declaration order, so the transport and owner exist before the manager
    // takes their addresses, and the manager is destroyed first, leaving the transport while it
    // still exists.
    CFakeConnectionManager transport;
    RecordingOwner owner;
    CHttpManager manager;
};

struct ParseCase {
    const char* name;
    std::string input;
    // The exact lines one Dispatch should produce after the whole input has been fed.
    std::vector<std::string> expected;
    // A nonzero value is passed to SetMaxBodySize before any input; zero keeps
    // HTTP_DEFAULT_MAX_BODY.
    int maxBody = 0;  // 0: the default
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class HttpParse : public Http, public ::testing::WithParamInterface<ParseCase> {};

// A chunked response head shared by the chunk cases; kChunkedFields is the header rendering it
// produces.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kChunkedFields = "{Transfer-Encoding=chunked}";

std::string Err(const char* failure) { return std::string("ERR ") + failure; }
std::string Repeat(char c, size_t n) { return std::string(n, c); }
// A request whose head (start line and header block) is exactly n bytes.
std::string HeadOf(size_t n) {
    // The start is 19 bytes and the ending 4, so n - 23 filler bytes make the head exactly n bytes
    // long, which is why HeadAtTheBound expects HTTP_MAX_HEAD - 23 'a's; n must be at least 23.
    std::string start = "GET / HTTP/1.1\r\nX: ";
    return start + Repeat('a', n - start.size() - 4) + "\r\n\r\n";
}

}  // namespace

TEST_P(HttpParse, GivesTheSameDeliveriesAtEveryCut) {
    // The body bound is set once for all cuts, and each cut runs on a fresh handle 2 while handle
    // 1 stays idle.
    const ParseCase& c = GetParam();
    if (c.maxBody) manager.SetMaxBodySize(c.maxBody);
    for (size_t cut : {0, 1, 2, 3, 7, 64}) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        manager.ClientConnect(Handle(2));
        // Cut 1 feeds single bytes and cut 0 the whole input, so every state boundary is crossed
        // in the middle of a piece at least once.
        Feed(c.input, cut, Handle(2));
        manager.Dispatch();
        EXPECT_EQ(c.expected, owner.lines);
        // Nothing is left over past the bound, and a failure is final.
        EXPECT_LT(manager.GetBufferedBytes(Handle(2)), HTTP_MAX_HEAD);
        // A valid request after the case: it is delivered only if the case did not end in failure,
        // which checks that a failed connection stays failed.
        Feed("GET / HTTP/1.1\r\n\r\n", 0, Handle(2));
        manager.Dispatch();
        // A case counts as failed only when its last expected line is an error line.
        bool failed = !c.expected.empty() && c.expected.back().compare(0, 3, "ERR") == 0;
        EXPECT_EQ(c.expected.size() + (failed ? 0 : 1), owner.lines.size());
        owner.lines.clear();
        manager.ClientDisconnect(Handle(2), false, -1);
    }
}

// Cases are named by their name field, so names must be unique identifiers. Among the cases: a
// status code is read like a signed decimal (leading blanks skipped, sign kept, saturated at
// 2147483647, cut at the first non-digit); a response without framing ends at its head; 204 and
// 304 ignore their length; trailer fields are merged into the header except framing fields; a
// chunked request is refused; a field name repeated in the same spelling keeps its first position
// but takes its last value.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpParse,
    ::testing::Values(
        ParseCase{"PlainRequest", "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n",
                  {"REQ GET /index.html 1 {Host=a} "}},
        ParseCase{"PipelinedWithBlankLinesBetween",
                  "\r\nPOST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc\r\n\r\nGET /b HTTP/1.0\r\n\r\n",
                  {"REQ POST /a 1 {Content-Length=3} abc", "REQ GET /b 0 {} "}},
        ParseCase{"ResponsePhraseKeepsItsBlank", "HTTP/1.1 404 Not Found\r\n\r\n", {"RESP 404 [Not Found] 1 {} "}},
        ParseCase{"StatusWithoutPhrase", "HTTP/1.1 200\r\n\r\n", {Err(HTTP_FAIL_START_LINE)}},
        ParseCase{"StatusWithEmptyPhrase", "HTTP/1.1 200 \r\n\r\n", {"RESP 200 [] 1 {} "}},
        ParseCase{"StatusCodeNotANumber", "HTTP/1.0 abc Odd one\r\n\r\n", {"RESP 0 [Odd one] 0 {} "}},
        ParseCase{"StatusCodeSignedSaturatedOrCut",
                  "HTTP/1.1 +201 A\r\n\r\nHTTP/1.1 -5 B\r\n\r\nHTTP/1.1 99999999999 C\r\n\r\n"
                  "HTTP/1.1 12ab D\r\n\r\nHTTP/1.1 \t\v204 E\r\nContent-Length: 1\r\n\r\n",
                  {"RESP 201 [A] 1 {} ", "RESP -5 [B] 1 {} ", "RESP 2147483647 [C] 1 {} ", "RESP 12 [D] 1 {} ",
                   "RESP 204 [E] 1 {Content-Length=1} "}},
        ParseCase{"UnknownVersion", "GET / HTTP/1.2\r\n", {Err(HTTP_FAIL_VERSION)}},
        ParseCase{"VersionIsCaseSensitive", "HTTP/1.1 200 OK\r\n\r\nGET / http/1.1\r\n",
                  {"RESP 200 [OK] 1 {} ", Err(HTTP_FAIL_VERSION)}},
        ParseCase{"VersionlessRequest", "GET /\r\n", {Err(HTTP_FAIL_START_LINE)}},
        ParseCase{"TwoBlanksInARow", "GET  / HTTP/1.1\r\n\r\n", {Err(HTTP_FAIL_VERSION)}},
        ParseCase{"TargetWithABlank", "GET /a b HTTP/1.1\r\n\r\n", {Err(HTTP_FAIL_VERSION)}},
        ParseCase{"LoneLineFeedEndsALine", "GET / HTTP/1.1\n\r\n", {"REQ GET / 1 {} "}},
        ParseCase{"LoneCarriageReturnInALine", "GET / HTTP/1.1\rX\r\n", {Err(HTTP_FAIL_CR)}},
        ParseCase{"AnyMethodText", "BREW /pot HTTP/1.0\r\n\r\n", {"REQ BREW /pot 0 {} "}},
        ParseCase{"FieldSplitRules", "GET / HTTP/1.1\r\nA: 1\r\nB: x: y\r\nNoBlank:v\r\nA: 2\r\nE:\r\nT:\t t \t\r\n\r\n",
                  {"REQ GET / 1 {A=2|B=x: y|NoBlank=v|E=|T=t} "}},
        ParseCase{"LengthWithoutBlankFramesTheBody",
                  "GET / HTTP/1.1\r\nContent-Length:3\r\n\r\nabcGET /x HTTP/1.1\r\n\r\n",
                  {"REQ GET / 1 {Content-Length=3} abc", "REQ GET /x 1 {} "}},
        ParseCase{"LowerCaseLengthFramesTheBody",
                  "POST / HTTP/1.1\r\ncontent-length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n\r\n",
                  {"REQ POST / 1 {content-length=5} hello", "REQ GET / 1 {} "}},
        ParseCase{"ZeroLength", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
                  {"RESP 204 [No Content] 1 {Content-Length=0} "}},
        ParseCase{"LengthNotANumber", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", {Err(HTTP_FAIL_CONTENT_LENGTH)}},
        ParseCase{"ResponseWithoutFramingEndsAtItsHead", "HTTP/1.1 200 OK\r\n\r\nHTTP/1.0 301 Moved\r\n\r\n",
                  {"RESP 200 [OK] 1 {} ", "RESP 301 [Moved] 0 {} "}},
        ParseCase{"ChunkedWithExtensionAndTrailer",
                  kChunkedHead + "5\r\nhello\r\na;ext=1\r\n0123456789\r\n0\r\nX-T: 1\r\nTransfer-Encoding: no\r\n\r\n",
                  {"RESP 200 [OK] 1 {Transfer-Encoding=chunked|X-T=1} hello0123456789"}},
        ParseCase{"ChunkedEmptyTrailerThenNext", kChunkedHead + "3\r\nabc\n1 \t;x\r\nd\r\n0\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n",
                  {"RESP 200 [OK] 1 " + kChunkedFields + " abcd", "RESP 100 [Continue] 1 {} "}},
        ParseCase{"ChunkedCodingAnyCase", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
                  {"RESP 200 [OK] 1 {transfer-encoding=Chunked} hi"}},
        ParseCase{"ChunkedRequest", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                  {Err(HTTP_FAIL_ENCODING)}},
        ParseCase{"ChunkedSpelledFreely", "HTTP/1.1 200 OK\ntransfer-encoding:\tChunked \n\n1\r\na\r\n02;x=y\nbc\n0\nT: 1\n\n",
                  {"RESP 200 [OK] 1 {transfer-encoding=Chunked|T=1} abc"}},
        ParseCase{"OtherCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", {Err(HTTP_FAIL_ENCODING)}},
        ParseCase{"CodingsThatDisagree", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\ntransfer-encoding: gzip\r\n\r\n",
                  {Err(HTTP_FAIL_ENCODING)}},
        ParseCase{"NegativeLength", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
                  {Err(HTTP_FAIL_CONTENT_LENGTH)}},
        ParseCase{"LengthsThatDisagree", "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab",
                  {Err(HTTP_FAIL_CONTENT_LENGTH)}},
        ParseCase{"LengthsThatAgree", "POST / HTTP/1.1\r\nContent-Length: 1\r\nCONTENT-LENGTH: 1\r\n\r\na",
                  {"REQ POST / 1 {Content-Length=1|CONTENT-LENGTH=1} a"}},
        ParseCase{"ChunkDataWithoutLineEnd", kChunkedHead + "3\r\nabcXY\r\n", {Err(HTTP_FAIL_CHUNK_END)}},
        ParseCase{"TrailerFieldsNeverFrame", kChunkedHead + "0\r\nContent-Length: 5\r\nX: 1\r\n\r\n",
                  {"RESP 200 [OK] 1 {Transfer-Encoding=chunked|X=1} "}},
        ParseCase{"BodilessStatusesIgnoreTheirLength",
                  "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nHTTP/1.1 204 No\r\nContent-Length: 5\r\n\r\n",
                  {"RESP 304 [Not Modified] 1 {Content-Length=5} ", "RESP 204 [No] 1 {Content-Length=5} "}},
        ParseCase{"ChunkSizeNotHex", kChunkedHead + "zz\r\n", {Err(HTTP_FAIL_CHUNK_SIZE)}},
        ParseCase{"ChunkSizeEmpty", kChunkedHead + "\r\n", {Err(HTTP_FAIL_CHUNK_SIZE)}},
        ParseCase{"ChunkSizeNegative", kChunkedHead + "-1\r\n", {Err(HTTP_FAIL_CHUNK_SIZE)}},
        ParseCase{"ChunkSizeWithPrefix", kChunkedHead + "0x5\r\n", {Err(HTTP_FAIL_CHUNK_SIZE)}},
        ParseCase{"ChunkSizeLeadingBlank", kChunkedHead + " 5\r\n", {Err(HTTP_FAIL_CHUNK_SIZE)}},
        ParseCase{"ChunkExtensionOnly", kChunkedHead + ";x\r\n", {Err(HTTP_FAIL_CHUNK_SIZE)}},
        ParseCase{"ChunkSizePastInt", kChunkedHead + "80000000\r\n", {Err(HTTP_FAIL_CHUNK_SIZE)}},
        ParseCase{"ChunkSizeWithZeroByte", kChunkedHead + "5\0;x\r\n"s, {Err(HTTP_FAIL_CHUNK_SIZE)}},
        ParseCase{"ZeroByteInHeader", "GET / HTTP/1.1\r\nA: \0\r\nContent-Length: 1\r\n\r\n"s,
                  {Err(HTTP_FAIL_NUL)}},
        ParseCase{"ZeroByteInStartLine", "GET /\0 HTTP/1.1\r\n"s, {Err(HTTP_FAIL_NUL)}},
        // Bounds: heads and lines of HTTP_MAX_HEAD bytes pass, one more fails.
        ParseCase{"HeadAtTheBound", HeadOf(HTTP_MAX_HEAD), {"REQ GET / 1 {X=" + Repeat('a', HTTP_MAX_HEAD - 23) + "} "}},
        ParseCase{"HeadPastTheBound", HeadOf(HTTP_MAX_HEAD + 1), {Err(HTTP_FAIL_TOO_LONG)}},
        ParseCase{"EndlessStartLine", "GET /" + Repeat('a', HTTP_MAX_HEAD), {Err(HTTP_FAIL_TOO_LONG)}},
        ParseCase{"EndlessHeaderBlock", "GET / HTTP/1.1\r\nX: " + Repeat('a', HTTP_MAX_HEAD),
                  {Err(HTTP_FAIL_TOO_LONG)}},
        ParseCase{"EndlessChunkSizeLine", kChunkedHead + "5;" + Repeat('x', HTTP_MAX_HEAD),
                  {Err(HTTP_FAIL_TOO_LONG)}},
        ParseCase{"EndlessTrailer", kChunkedHead + "0\r\nX: " + Repeat('x', HTTP_MAX_HEAD),
                  {Err(HTTP_FAIL_TOO_LONG)}},
        ParseCase{"BodyAtTheBound", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789",
                  {"REQ POST / 1 {Content-Length=10} 0123456789"}, 10},
        ParseCase{"LengthPastTheBound", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", {Err(HTTP_FAIL_BODY_SIZE)},
                  10},
        ParseCase{"LengthPastTheDefault", "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", {Err(HTTP_FAIL_BODY_SIZE)}},
        ParseCase{"HugeLengthPastTheDefault", "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
                  {Err(HTTP_FAIL_BODY_SIZE)}},
        ParseCase{"ChunksAtTheBound", kChunkedHead + "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n",
                  {"RESP 200 [OK] 1 " + kChunkedFields + " 0123456789"}, 10},
        ParseCase{"ChunksGrowingPastTheBound", kChunkedHead + "5\r\n01234\r\n6\r\n", {Err(HTTP_FAIL_BODY_SIZE)},
                  10}),
    [](const ::testing::TestParamInfo<ParseCase>& param) { return std::string(param.param.name); });

TEST_F(Http, SingleBytesDeliverAtTheFirstDispatchAfterTheLastByte) {
    // Every dispatch before the last byte must deliver nothing; only the dispatch after the final
    // LF delivers the request.
    std::string request = "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n";
    for (size_t i = 0; i + 1 < request.size(); i++) {
        Feed(request.substr(i, 1));
        ASSERT_EQ(std::vector<std::string>{}, Deliver()) << "after byte " << i;
    }
    Feed(request.substr(request.size() - 1));
    EXPECT_EQ(std::vector<std::string>{"REQ GET /index.html 1 {Host=a} "}, Deliver());
}

// A client that asks hears "100 Continue" once its head is in, and only
// for a body we will take (a refused one gets its error instead).
TEST_F(Http, ContinueIsSentForAnExpectedBodyWithinTheBound) {
    // The bound of 10 makes the Content-Length 11 case a refused body, so it gets its error
    // instead of "100 Continue".
    manager.SetMaxBodySize(10);
    const struct {
        const char* head;
        bool continued;
    } cases[] = {{"POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n", true},
                 {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n", false},
                 {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", false},
                 {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\n", false},
                 {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false},
                 {"POST / HTTP/1.1\nexpect:\t100-continue \ncontent-length:4\n\n", true},
                 {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", false}};
    for (const auto& c : cases) {
        transport.sends.clear();
        manager.ClientConnect(Handle(3));
        // The 100 Continue is already sent during ClientData: the sends are checked before any
        // Dispatch.
        Feed(c.head, 0, Handle(3));
        std::vector<std::string> want;
        if (c.continued) want.push_back("HTTP/1.1 100 Continue\r\n\r\n");
        EXPECT_EQ(want, transport.sends[Handle(3)]) << c.head;
        manager.ClientDisconnect(Handle(3), false, -1);
        // Empties the owner's lines, so the next case starts clean.
        Deliver();
    }
}

// Each spelling frames the body "abc": the request after it is the next one.
TEST_F(Http, EveryLegalSpellingOfTheFramingFramesTheSameBody) {
    // The spellings differ in blanks, case, LF-only lines, and a list "3, 3" repeated as "003";
    // each must frame three body bytes.
    const std::string cases[] = {
        "POST / HTTP/1.1\r\nContent-Length:3\r\n\r\nabc",
        "POST / HTTP/1.1\r\ncontent-length:\t3 \r\n\r\nabc",
        "POST / HTTP/1.1\nCONTENT-LENGTH: 3\nX: 1\r\n\nabc",
        "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\nContent-Length: 003\r\n\r\nabc",
    };
    for (const std::string& c : cases) {
        for (size_t cut : {0, 1}) {
            manager.ClientConnect(Handle(2));
            Feed(c + "GET /next HTTP/1.1\r\n\r\n", cut, Handle(2));
            std::vector<std::string> got = Deliver();
            ASSERT_EQ(2u, got.size()) << c;
            // Only the start and end of the delivery are compared, since each spelling leaves its
            // own fields in the header.
            EXPECT_EQ("REQ POST / 1 {", got[0].substr(0, 14)) << c;
            EXPECT_EQ("} abc", got[0].substr(got[0].size() - 5)) << c;
            EXPECT_EQ("REQ GET /next 1 {} ", got[1]) << c;
            manager.ClientDisconnect(Handle(2), false, -1);
        }
    }
}

// Heads a reader in front of us could frame differently are refused: the
// body, a request of its own, is never delivered.
TEST_F(Http, AmbiguousFramingIsAParseErrorAndNothingIsSmuggled) {
    // These five bytes would end a chunked body and also fill a Content-Length of 5, so a reader
    // using either framing would see the GET next; an error alone must be delivered, with neither
    // the POST nor that GET.
    const std::string smuggled = "0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n";
    auto head = [](const std::string& fields) { return "POST / HTTP/1.1\r\n" + fields + "\r\n\r\n"; };
    const struct {
        std::string head;
        const char* failure;
    } cases[] = {
        {head("Content-Length : 5"), HTTP_FAIL_FIELD},
        {head("Content-Length\t: 5"), HTTP_FAIL_FIELD},
        {head("X: 1\r\n Content-Length: 5"), HTTP_FAIL_FIELD},
        {head(" Content-Length: 5"), HTTP_FAIL_FIELD},
        {head("Content-Length"), HTTP_FAIL_FIELD},
        {head(": 5"), HTTP_FAIL_FIELD},
        {head("Content(Length): 5"), HTTP_FAIL_FIELD},
        {head("Content-Length: 5, 36"), HTTP_FAIL_CONTENT_LENGTH},
        {head("Content-Length: 5, 0"), HTTP_FAIL_CONTENT_LENGTH},
        {head("Content-Length: 5\r\ncontent-length: 36"), HTTP_FAIL_CONTENT_LENGTH},
        {head("Content-Length: +5"), HTTP_FAIL_CONTENT_LENGTH},
        {head("Content-Length: -5"), HTTP_FAIL_CONTENT_LENGTH},
        {head("Content-Length: 0x10"), HTTP_FAIL_CONTENT_LENGTH},
        {head("Content-Length: 5 5"), HTTP_FAIL_CONTENT_LENGTH},
        {head("Content-Length: "), HTTP_FAIL_CONTENT_LENGTH},
        {head("Content-Length: 5,"), HTTP_FAIL_CONTENT_LENGTH},
        {head("Content-Length: 2147483648"), HTTP_FAIL_BODY_SIZE},
        {head("Transfer-Encoding: chunked\r\nContent-Length: 5"), HTTP_FAIL_FRAMING},
        {head("Content-Length: 5\r\ntransfer-encoding: chunked"), HTTP_FAIL_FRAMING},
        {head("Transfer-Encoding: gzip, chunked"), HTTP_FAIL_ENCODING},
        {head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked"), HTTP_FAIL_ENCODING},
        {head("Transfer-Encoding: xchunked"), HTTP_FAIL_ENCODING},
        {head("Transfer-Encoding: chunked"), HTTP_FAIL_ENCODING},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", HTTP_FAIL_ENCODING},
        {head("Content-Length: 5\rX: 1"), HTTP_FAIL_CR},
        {head("Content-Length: 5\r\r"), HTTP_FAIL_CR},
    };
    for (const auto& c : cases) {
        for (size_t cut : {0, 1}) {
            manager.ClientConnect(Handle(2));
            Feed(c.head + smuggled, cut, Handle(2));
            EXPECT_EQ(std::vector<std::string>{Err(c.failure)}, Deliver()) << c.head;
            manager.ClientDisconnect(Handle(2), false, -1);
        }
    }
}

TEST_F(Http, RegistersAsExtendedListenerAndLeavesOnDestruction) {
    // The manager registers itself as the transport's listener in extended mode, with
    // HTTP_DEFAULT_MAX_BODY as its body bound.
    EXPECT_EQ(&manager, transport.Listener());
    EXPECT_TRUE(transport.ListenerExtended());
    EXPECT_EQ(HTTP_DEFAULT_MAX_BODY, manager.GetMaxBodySize());
    {
        // A second manager on the same transport takes the listener slot while it lives, and the
        // first has it again after the second is destroyed.
        CHttpManager second(&transport, &owner);
        EXPECT_EQ(&second, transport.Listener());
    }
    EXPECT_EQ(&manager, transport.Listener());
}

TEST_F(Http, MessagesComeBeforeErrorsAndAnErrorComesOnce) {
    manager.ClientConnect(Handle(2));
    // Handle 1 fails first; the bytes it gets after failing, a valid GET included, are never
    // delivered.
    Feed("BAD\r\n", 0, Handle(1));
    Feed("GET /a HTTP/1.1\r\n\r\n", 0, Handle(2));
    Feed("GET / HTTP/1.1\r\n\r\nBAD\r\n", 0, Handle(1));
    manager.Dispatch();
    // Although handle 1 failed before handle 2's request arrived, the message is delivered before
    // the error in the same Dispatch.
    EXPECT_EQ((std::vector<std::string>{"REQ GET /a 1 {} ", Err(HTTP_FAIL_START_LINE)}), owner.lines);
    EXPECT_EQ((std::vector<HConnection>{Handle(2), Handle(1)}), owner.handles);
    owner.lines.clear();
    // The failure was reported once; a later Dispatch has nothing left to report.
    EXPECT_EQ(std::vector<std::string>{}, Deliver());
}

TEST_F(Http, MessageOfAClosedConnectionIsStillDelivered) {
    // The first request is complete and waiting, and the second is a head without its blank line.
    Feed("GET /gone HTTP/1.1\r\n\r\nGET /partial HTTP/1.1\r\n");
    manager.ClientDisconnect(Handle(1), true, 0x10000001);
    // The waiting message survives the disconnect while the partial head is dropped, and the
    // parser is gone: buffered bytes read -1.
    EXPECT_EQ(std::vector<std::string>{"REQ GET /gone 1 {} "}, Deliver());
    EXPECT_EQ(-1, manager.GetBufferedBytes(Handle(1)));
}

// Messages are assembled again in the storage of delivered ones, header
// sets included: whatever came before on this or another connection, a
// delivery shows its own fields only, in the order first seen, a later
// field of the same spelling replacing the earlier value.
TEST_F(Http, EachMessageShowsOnlyItsOwnFieldsWhateverCameBefore) {
    // Each pair is input and its only expected delivery. Step 6 shows a repeated name keeping its
    // first place with its last value; step 7 shows 'a' and 'A' as separate fields; the chunked
    // step adds a trailer field but ignores a trailer Transfer-Encoding.
    const std::pair<std::string, std::string> sequence[] = {
        {"GET /1 HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", "REQ GET /1 1 {A=1|B=2|C=3} "},
        {"GET /2 HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", "REQ GET /2 1 {A=1|B=2|C=3} "},
        {"POST /3 HTTP/1.0\r\nA: x\r\nContent-Length: 2\r\n\r\nhi", "REQ POST /3 0 {A=x|Content-Length=2} hi"},
        {"GET /4 HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", "REQ GET /4 1 {A=1|B=2|C=3|D=4} "},
        {"GET /5 HTTP/1.1\r\nB: 1\r\nA: 2\r\n\r\n", "REQ GET /5 1 {B=1|A=2} "},
        {"GET /6 HTTP/1.1\r\nA: 1\r\nC: 3\r\nB: 2\r\nC: 4\r\nA: 5\r\n\r\n", "REQ GET /6 1 {A=5|C=4|B=2} "},
        {"GET /7 HTTP/1.1\r\na: 1\r\nB:\r\nA: 3\r\n\r\n", "REQ GET /7 1 {a=1|B=|A=3} "},
        {"GET /8 HTTP/1.1\r\n\r\n", "REQ GET /8 1 {} "},
        {kChunkedHead + "2\r\nok\r\n0\r\nA: 9\r\nTransfer-Encoding: x\r\n\r\n",
         "RESP 200 [OK] 1 {Transfer-Encoding=chunked|A=9} ok"},
        {"HTTP/1.0 404 Not here\r\nA: 1\r\nContent-Length: 0\r\n\r\n",
         "RESP 404 [Not here] 0 {A=1|Content-Length=0} "},
        {"GET /9 HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", "REQ GET /9 1 {A=1|B=2|C=3} "},
    };
    std::string all;
    std::vector<std::string> expected;
    for (const auto& step : sequence) {
        all += step.first;
        expected.push_back(step.second);
    }
    // Pipelined (whole and byte by byte), one at a time, and each on a
    // connection of its own that closes after it.
    for (size_t cut : {0, 1}) {
        // All eleven messages pipelined on handle 1, first in one piece and then byte by byte.
        Feed(all, cut);
        EXPECT_EQ(expected, Deliver()) << "cut " << cut;
    }
    for (const auto& step : sequence) {
        // Each message fed and dispatched on its own, so each delivery follows one of different
        // size.
        Feed(step.first);
        EXPECT_EQ(std::vector<std::string>{step.second}, Deliver());
    }
    for (intptr_t i = 0; i < static_cast<intptr_t>(std::size(sequence)); i++) {
        // Each message gets a fresh handle, then a head that never ends, then a disconnect; only
        // the complete message may be delivered.
        manager.ClientConnect(Handle(10 + i));
        Feed(sequence[i].first, 0, Handle(10 + i));
        // A head left half-way leaves nothing to the next connection either.
        Feed("GET /cut HTTP/1.1\r\nZ: 1\r\nA: 2\r\n", 0, Handle(10 + i));
        manager.ClientDisconnect(Handle(10 + i), true, 0);
        EXPECT_EQ(std::vector<std::string>{sequence[i].second}, Deliver());
    }
}

TEST_F(Http, FieldLookupsIgnoreTheCaseOfNames) {
    // Entries set through operator[] keep their own spelling, so the two Content-Type spellings
    // can both be present.
    HttpHeader_t header;
    header["content-TYPE"] = "text/plain";
    header["Content-Type"] = "later";
    header["Connection"] = "Keep-Alive";
    ASSERT_NE(nullptr, HttpFindField(header, "Content-Type"));
    // The lookup ignores the case of the name and returns the first matching entry in order,
    // "text/plain", not "later".
    EXPECT_STREQ("text/plain", HttpFindField(header, "CONTENT-type")->Ptr());
    EXPECT_EQ(nullptr, HttpFindField(header, "Content-Length"));
    // The value comparison ignores case, and an absent field never matches, not even an empty
    // value.
    EXPECT_TRUE(HttpFieldIs(header, "connection", "keep-alive"));
    EXPECT_FALSE(HttpFieldIs(header, "Connection", "close"));
    EXPECT_FALSE(HttpFieldIs(header, "Host", ""));
}

TEST_F(Http, SendsTheExactBytesInOneCall) {
    HttpHeader_t ab, host;
    ab["A"] = "1";
    ab["B"] = "2";
    host["Host"] = "h";
    std::string q300(300, 'q');
    // Nothing is added to the given fields: no Content-Length appears unless the caller puts it in
    // the header.
    manager.SendResponse(Handle(1), HTTP_1_1, 200, "OK", ab, Buf("xy"));
    manager.SendResponse(Handle(1), HTTP_1_0, 404, "Not Found", HttpHeader_t(), Buf(""));
    // A target without a leading slash gets one, and an empty target is sent as "/".
    manager.SendRequest(Handle(1), HTTP_1_0, "GET", "a/b", host, Buf(""));
    manager.SendRequest(Handle(1), HTTP_1_1, "POST", "", HttpHeader_t(), Buf("abc"));
    // Chunk sizes are lowercase hex: 300 bytes is written as 12c.
    manager.SendChunk(Handle(1), Buf(q300), false);
    manager.SendChunk(Handle(1), Buf(""), true);
    // A final chunk with data sends the data chunk and the terminating zero chunk in one send; an
    // empty final chunk is the terminator alone.
    manager.SendChunk(Handle(1), Buf("abc"), true);
    EXPECT_EQ((std::vector<std::string>{"HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\nxy", "HTTP/1.0 404 Not Found\r\n\r\n",
                                        "GET /a/b HTTP/1.0\r\nHost: h\r\n\r\n", "POST / HTTP/1.1\r\n\r\nabc",
                                        "12c\r\n" + q300 + "\r\n", "0\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n"}),
              transport.sends[Handle(1)]);
}

TEST_F(Http, WhatItSendsItReadsBack) {
    HttpHeader_t header;
    header["Transfer-Encoding"] = "chunked";
    manager.SendResponse(Handle(1), HTTP_1_1, 200, "OK", header, Buf(""));
    manager.SendChunk(Handle(1), Buf("part"), false);
    manager.SendChunk(Handle(1), Buf("part"), true);
    std::string wire;
    // The sends are joined into one stream and read back on the same handle as a response.
    for (const std::string& s : transport.sends[Handle(1)]) wire += s;
    Feed(wire);
    EXPECT_EQ(std::vector<std::string>{"RESP 200 [OK] 1 " + kChunkedFields + " partpart"}, Deliver());
}

// ---------------------------------------------------------------------------
// What a connection may make the manager hold: waiting messages, bodies.

namespace {

// 18 bytes: a complete request with no fields and no body.
const std::string kGet = "GET / HTTP/1.1\r\n\r\n";

std::string Times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

std::string Post(int length, int sent) {
    // Announces length body bytes but carries only sent of them, so sent below length leaves the
    // body incomplete.
    return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + Repeat('b', size_t(sent));
}

}  // namespace

TEST_F(Http, TheSixteenthWaitingMessageStopsTheParserUntilTheOwnerTakesThem) {
    // After 16 messages are waiting, parsing stops and handle 1 is paused once; the other 24
    // requests stay unparsed, 24 × 18 = 432 bytes.
    Feed(Times(kGet, 40));
    EXPECT_EQ(std::vector<std::string>{"+1"}, transport.pauses);
    EXPECT_EQ(int(24 * kGet.size()), manager.GetBufferedBytes(Handle(1)));
    Feed(kGet + "BAD\r\n");  // handed over before the pause took effect
    // Dispatch keeps delivering and parsing in rounds until the 40 requests, the late one and the
    // late error (42 lines) are all out, and only then resumes handle 1.
    std::vector<std::string> got = Deliver();  // in rounds, all of it
    ASSERT_EQ(42u, got.size());
    EXPECT_EQ("REQ GET / 1 {} ", got[40]);
    EXPECT_EQ(Err(HTTP_FAIL_START_LINE), got[41]);
    EXPECT_EQ((std::vector<std::string>{"+1", "-1"}), transport.pauses);
}

// A held connection's parser waits too: more messages, more answers.
TEST_F(Http, AHeldConnectionIsReadAgainOnlyWhenNoReasonIsLeft) {
    Feed(Times(kGet, 40));
    // Holding twice is the same as once; one Hold false clears it, as the later resume shows.
    manager.Hold(Handle(1), true);
    manager.Hold(Handle(1), true);
    manager.Hold(Handle(9), true);  // no parser: ignored
    // The held parser does not refill after the first 16 are delivered, so 24 requests stay
    // buffered.
    EXPECT_EQ(16u, Deliver().size());
    // Releasing the hold does not resume by itself; the resume follows only once the remaining 24
    // are delivered.
    manager.Hold(Handle(1), false);
    EXPECT_EQ(std::vector<std::string>{"+1"}, transport.pauses);
    EXPECT_EQ(24u, Deliver().size());
    EXPECT_EQ((std::vector<std::string>{"+1", "-1"}), transport.pauses);
    manager.Hold(Handle(1), true);
    // Held again with 17 requests: 16 are delivered, yet the connection is paused again because
    // the hold still gives it a reason.
    Feed(Times(kGet, 17));
    EXPECT_EQ(16u, Deliver().size());
    EXPECT_EQ((std::vector<std::string>{"+1", "-1", "+1"}), transport.pauses);
}

TEST_F(Http, PastTheBodyMemoryTheLargerBodyWaitsForTheSmallerOne) {
    manager.SetMaxBodyMemory(1000);
    manager.ClientConnect(Handle(2));
    manager.ClientConnect(Handle(3));
    // Handle 2 carries 600 of 2000 body bytes and handle 3 carries 500 of 1500, 1100 in all
    // against a bound of 1000.
    Feed(Post(2000, 600), 0, Handle(2));
    Feed(Post(1500, 500), 0, Handle(3));
    EXPECT_EQ(1100, manager.GetBodyMemory());
    EXPECT_EQ(std::vector<std::string>{"+3"}, transport.pauses);  // it crossed the bound
    // Dispatch pauses the connection with the larger announced body (2, 2000 bytes) and resumes
    // the smaller (3, 1500).
    Deliver();  // the smaller one goes on alone
    EXPECT_EQ((std::vector<std::string>{"+3", "+2", "-3"}), transport.pauses);
    Feed(Repeat('b', 1000), 0, Handle(3));
    // Handle 3's body is now complete and no longer counts, leaving handle 2's 600.
    EXPECT_EQ(600, manager.GetBodyMemory());
    EXPECT_EQ(1u, Deliver().size());
    EXPECT_EQ((std::vector<std::string>{"+3", "+2", "-3", "-2"}), transport.pauses);
    manager.ClientDisconnect(Handle(2), true, 0);
    // Disconnecting handle 2 gives its 600 bytes back, bringing the total to zero.
    EXPECT_EQ(0, manager.GetBodyMemory());
}

TEST_F(Http, ALargeBodyBlockIsGivenBackAfterItsMessage) {
    // A 1 MiB body fed in 64 KiB pieces, followed by a GET, so both messages are waiting before
    // any dispatch.
    Feed(Post(1 << 20, 1 << 20) + kGet, 65536);
    EXPECT_LE(manager.GetHeldBytes(Handle(1)), HTTP_KEEP_BODY_BLOCK);
    std::vector<std::string> got = Deliver();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("REQ POST / 1 {Content-Length=1048576} " + Repeat('b', 1 << 20), got[0]);
    EXPECT_EQ(-1, manager.GetHeldBytes(Handle(9)));
}

TEST_F(Http, ProgressTellsWhenTheMessageStartedAndLastMoved) {
    HttpProgress_t p;
    EXPECT_FALSE(manager.GetProgress(Handle(9), &p));
    auto progress = [&] {
        EXPECT_TRUE(manager.GetProgress(Handle(1), &p));
        // Renders the two flags as digits: "10" is idle and not in a body.
        return std::to_string(p.bIdle) + std::to_string(p.bInBody);
    };
    EXPECT_EQ("10", progress());
    DWORD start = OS_GetTickCount();
    // A leading blank line followed by a start line is enough to leave idle.
    Feed("\r\nPOST / HTTP/1.1\r\n");
    EXPECT_EQ("00", progress());
    // The ticks are DWORD, so subtracting from the tick captured before feeding gives the elapsed
    // time even across a wraparound.
    EXPECT_LT(p.startTick - start, 5000u);
    // Moves the tick count ahead, so the next step's progressTick must be at least 100000 past
    // startTick while startTick stays put.
    OS_TestAdvanceTickCount(100000);
    Feed("Content-Length: 2\r\n\r\na");
    EXPECT_EQ("01", progress());
    EXPECT_LT(p.startTick - start, 5000u);
    EXPECT_GE(p.progressTick - p.startTick, 100000u);
    // "b" completes the body, and "GET" starts a new message whose startTick is the advanced tick.
    Feed("bGET");
    EXPECT_EQ("00", progress());  // the next message began
    EXPECT_GE(p.startTick - start, 100000u);
    Feed(" / HTTP/1.1\r\n\r\n");
    // Once the new head is complete the connection is idle again, although its message is still
    // waiting for Dispatch.
    EXPECT_EQ("10", progress());
}

using HttpDeathTest = Http;

TEST_F(HttpDeathTest, BrokenContractsAreFatal) {
    // Only the final chunk may be empty; a version value outside the HttpVersion_t values in use
    // aborts with its own message.
    EXPECT_DEATH(manager.SendChunk(Handle(1), Buf(""), false), "only the final one");
    EXPECT_DEATH(manager.SendRequest(Handle(1), static_cast<HttpVersion_t>(2), "GET", "", HttpHeader_t(), Buf("")),
                 "Invalid version");
    // A connection without parser was taken over (http_takeover_test.cpp):
    // its bytes and its end are ignored, not fatal.
}

// ---------------------------------------------------------------------------
// Over real loopback sockets.

namespace {

// Answers every request with its uri as body; "/chunked" with two chunks.
class EchoOwner : public RecordingOwner {
public:
    void HttpRequest(HConnection h, HttpVersion_t v, CString method, CString uri, const HttpHeader_t& header,
                     const CBuffer& body) override {
        // Records the request first, so the tests can wait on the number of lines, then answers
        // from inside the callback.
        RecordingOwner::HttpRequest(h, v, method, uri, header, body);
        CBuffer reply = Buf(uri.Ptr());
        HttpHeader_t out;
        // The chunked answer is a head with an empty body, a chunk holding the uri, and a final
        // chunk holding the request body.
        if (uri == "/chunked") {
            out["Transfer-Encoding"] = "chunked";
            pManager->SendResponse(h, HTTP_1_1, 200, "OK", out, CBuffer());
            pManager->SendChunk(h, reply, false);
            pManager->SendChunk(h, body, true);
            return;
        }
        // The length is the uri's length, matching the reply body exactly.
        out["Content-Length"] = CString(std::to_string(uri.Length()).c_str());
        pManager->SendResponse(h, HTTP_1_1, 200, "OK", out, reply);
    }
    void HttpParseError(HConnection h) override {
        RecordingOwner::HttpParseError(h);
        // Closing from inside the error callback makes the peer see end of stream.
        pTcp->Disconnect(h, false);
    }
    CTCPIPConnectionManager* pTcp = nullptr;
};

class HttpOverSockets : public nettest::ManagerTest {
protected:
    // owner is declared before manager, so it already exists when the manager takes its address;
    // server comes from the base and exists before either.
    HttpOverSockets() : manager(new CHttpManager(&server.mgr, &owner)) {
        owner.pManager = manager;
        owner.pTcp = &server.mgr;
    }
    // Unregistering needs the connection manager still running.
    ~HttpOverSockets() override { delete manager; }
    bool PumpFor(size_t deliveries) {
        // True once the owner has at least that many lines; false if the 5000 limit passes first.
        return nettest::PumpUntil(server.mgr, [&] { return owner.lines.size() >= deliveries; }, 5000);
    }

    EchoOwner owner;
    CHttpManager* manager;  // owned
};

}  // namespace

TEST_F(HttpOverSockets, PipelinedRequestsSentByteByByteGetTheirAnswersInOrder) {
    int peer = -1;
    ASSERT_NE(nullptr, AcceptPeer(&peer));
    int one = 1;
    // No delay on the peer sends each byte on its own, so the server reads the requests in many
    // tiny pieces.
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The CRLF after "body" is a blank line between pipelined messages and is skipped.
    std::string requests = "GET /first HTTP/1.1\r\nHost: a\r\n\r\nPOST /chunked HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"
                           "\r\nGET /third HTTP/1.0\r\n\r\n";
    for (char c : requests) ASSERT_TRUE(nettest::WriteAll(peer, &c, 1));
    ASSERT_TRUE(PumpFor(3));
    EXPECT_EQ((std::vector<std::string>{"REQ GET /first 1 {Host=a} ", "REQ POST /chunked 1 {Content-Length=4} body",
                                        "REQ GET /third 0 {} "}),
              owner.lines);
    // /first and /third are 6 bytes and /chunked 8, hence the lengths and the chunk size 8; the
    // HTTP/1.0 request is answered as HTTP/1.1 because EchoOwner always sends 1.1.
    std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n/first"
                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n/chunked\r\n4\r\nbody\r\n0\r\n\r\n"
                           "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n/third";
    std::string got(expected.size(), '\0');
    ASSERT_TRUE(nettest::ReadExactly(peer, &got[0], got.size(), 5000));
    EXPECT_EQ(expected, got);
}

// Far more than HTTP_MAX_PENDING_MESSAGES at once: the reader pauses and
// resumes again and again, and nothing is lost or reordered.
TEST_F(HttpOverSockets, ThousandsOfPipelinedRequestsAreAllDeliveredInOrder) {
    int peer = -1;
    ASSERT_NE(nullptr, AcceptPeer(&peer));
    const int kRequests = 5000;
    std::string requests;
    for (int i = 0; i < kRequests; i++) requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    // The writes run on their own thread because the socket buffers would fill and block the
    // single writer while nothing pumps the server.
    std::thread writer([&] { nettest::WriteAll(peer, requests.data(), requests.size()); });
    bool all = PumpFor(kRequests);
    writer.join();
    ASSERT_TRUE(all) << owner.lines.size();
    // ASSERT stops at the first out-of-order or missing request instead of reporting thousands.
    for (int i = 0; i < kRequests; i++) ASSERT_EQ("REQ GET /" + std::to_string(i) + " 1 {} ", owner.lines[size_t(i)]);
}

TEST_F(HttpOverSockets, GarbageIsOneParseErrorAndTheOwnerClosesTheConnection) {
    int peer = -1;
    HConnection h = AcceptPeer(&peer);
    ASSERT_NE(nullptr, h);
    // A good request, one line the parser rejects, then a good request that must never be
    // delivered.
    std::string bytes = "GET / HTTP/1.1\r\n\r\nNONSENSE\r\nGET / HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(nettest::WriteAll(peer, bytes.data(), bytes.size()));
    ASSERT_TRUE(PumpFor(2));
    // The owner's disconnect from the error callback has to be processed before the peer can see
    // end of stream.
    AwaitDisconnect(h);
    EXPECT_EQ((std::vector<std::string>{"REQ GET / 1 {} ", Err(HTTP_FAIL_START_LINE)}), owner.lines);
    EXPECT_TRUE(nettest::WaitForEof(peer, 5000));
}
