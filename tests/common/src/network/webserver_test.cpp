// The web server against real clients: curl for what browsers and tools do,
// raw loopback sockets for the exact bytes, pipelining, bad targets, closes
// and clients that vanish; virtual time for the idle time-out.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/src/network/webserver.h"
#include "common/src/osutils.h"
#include "tests/common/src/network/nettest.h"
#include "tests/support/process.h"
#include "tests/support/waitfor.h"

namespace {

const time_t kFileTime = 1000000000;  // Sun, 09 Sep 2001 01:46:40 GMT
const char* const kFileDate = "Sun, 09 Sep 2001 01:46:40 GMT";
// Odd length, so it is no multiple of any power-of-two block; a lost or doubled final piece shows
// up as a length or content mismatch. It is also well over the 1 MiB that triggers the server's
// large-response warning.
const int kBigSize = 8 * 1024 * 1024 + 17;

// Builds the exact markup of the server's error pages; tests compare whole replies against it byte
// for byte, so any change to that markup must be mirrored here.
std::string Page(const std::string& title, const std::string& heading, const std::string& text) {
    return "<html><head><title>" + title + "</title></head><body><h1>" + heading + "</h1><p>" + text +
           "</p></body></html>";
}

// Deterministic content: byte i is 'a' + (7*i mod 26), e.g. i=0 'a', i=1 'h', i=4 'c' (28 mod 26 =
// 2). A shifted or reordered block therefore usually breaks the comparison, not just a wrong
// length.
std::string Big() {
    std::string s(kBigSize, 0);
    for (int i = 0; i < kBigSize; i++) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

// Answers by path: /app content (echoing get and post), /delayed a chunked
// "abc" sent after the request, /missing not found, the rest files.
class App : public IWebServerCallback {
public:
    // Runs on the dispatching thread while test code reads the same fields through Get, Post and
    // Callers, hence the lock. Return values: 0 content, 1 delayed answer, 3 not found, 2 file; 7
    // is a value the server does not know, and AnUnknownAnswerIsFatal expects it to abort.
    int WebRequest(const CString& uri, const CAssocArray<CString, CString>& get,
                   const CAssocArray<CString, CString>& post) override {
        std::lock_guard<std::mutex> lock(mutex);
        std::string path = uri.Ptr();
        // The parsed maps come back decoded and joined as name=value pairs, e.g. /app?a=1&b=x+y
        // gives "a=1&b=x y". Files are requested through this callback too, so a file's query
        // shows here.
        lastGet = get.Join("&", "=").Ptr();
        lastPost = post.Join("&", "=").Ptr();
        // Every caller is recorded, files included, so tests can check that pipelined or
        // kept-alive requests shared one connection handle.
        callers.push_back(pServer->GetCaller());
        if (path == "/app") {
            pServer->SetHeader("text/plain");
            pServer->Send(CString("get:") + lastGet.c_str() + ";post:" + lastPost.c_str());
            return 0;
        }
        if (path == "/delayed") {
            // Left unanswered here; SendDelayed answers it on a later pass of the dispatch loop.
            delayed.push_back(pServer->GetCaller());
            return 1;
        }
        if (path == "/bad") return 7;
        return path == "/missing" ? 3 : 2;
    }
    // On the dispatching thread, between dispatches.
    void SendDelayed() {
        // Swapping under the lock empties the queue, so each delayed connection is answered
        // exactly once, and the sends happen without holding the mutex that WebRequest needs.
        std::vector<HConnection> todo;
        {
            std::lock_guard<std::mutex> lock(mutex);
            todo.swap(delayed);
        }
        CBuffer abc, none;
        abc.WriteData("abc", 3);
        for (HConnection h : todo) {
            // The first call sends "abc" as one chunk and the second, with an empty buffer and
            // true, ends the body; DelayedChunksFormTheBody expects exactly
            // "3\r\nabc\r\n0\r\n\r\n".
            pServer->SendDelayed(h, abc, false);
            pServer->SendDelayed(h, none, true);
        }
    }
    std::string Get() {
        std::lock_guard<std::mutex> lock(mutex);
        return lastGet;
    }
    std::string Post() {
        std::lock_guard<std::mutex> lock(mutex);
        return lastPost;
    }
    std::vector<HConnection> Callers() {
        std::lock_guard<std::mutex> lock(mutex);
        return callers;
    }

    CWebServer* pServer = nullptr;
    std::mutex mutex;
    std::string lastGet, lastPost;
    std::vector<HConnection> callers, delayed;
};

// One server per test on a thread of its own that pumps Dispatch(20).
class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = MakeTempDir();
        // The sub directory exists so that GET /sub can show that a directory is answered 404, not
        // listed.
        mkdir((root + "/sub").c_str(), 0755);
        const std::pair<const char*, std::string> files[] = {
            {"/index.html", "<p>index</p>"}, {"/ten.txt", "0123456789"}, {"/empty.txt", ""},
            {"/README", "read me"},          {"/INDEX.HTML", "upper"},    {"/big.bin", Big()},
            {"/sub/a.txt", "sub a"},
        };
        for (const auto& f : files) {
            WriteFile(root + f.first, f.second);
            // Access and modification times are both set to kFileTime, so Last-Modified and the
            // If-Modified-Since cases compare against a known instant.
            struct utimbuf times = {kFileTime, kFileTime};
            utime((root + f.first).c_str(), &times);
        }
        app.pServer = &server;
        // Port 0 lets Init choose a free port and return it; a return of 0 means failure (see
        // InitReportsThePortOrFailure).
        port = server.Init(&app, 0, root.c_str());
        ASSERT_GT(port, 0);
        // Dispatch and SendDelayed alternate on this one thread, which is what SendDelayed's
        // comment requires; the 20 ms wait bounds how late a delayed answer goes out.
        thread = std::thread([this] {
            while (!stop) {
                server.Dispatch(20);
                app.SendDelayed();
            }
        });
    }
    void TearDown() override {
        // The dispatcher is stopped and joined before Shutdown, so the server is never used from
        // two threads at once; client sockets are closed last.
        stop = true;
        if (thread.joinable()) thread.join();
        if (port > 0) server.Shutdown();
        for (int fd : fds) close(fd);
        RemoveTree(root);
    }
    int Client() {
        int fd = nettest::ConnectClient(port);
        // Recorded so TearDown closes it even when an assertion ends the test early.
        fds.push_back(fd);
        return fd;
    }
    // Sends request on a new connection and reads until the server ends it.
    std::string Exchange(const std::string& request, int* pFd = nullptr) {
        // The request itself must make the server end the connection (Connection: close, HTTP/1.0
        // or a bad request); otherwise ReadUntilEof waits out its 5 s and the expectation fails.
        int fd = Client();
        EXPECT_TRUE(nettest::WriteAll(fd, request.data(), request.size()));
        std::string reply;
        EXPECT_TRUE(nettest::ReadUntilEof(fd, &reply, 5000)) << request;
        if (pFd) *pFd = fd;
        return reply;
    }
    std::string Curl(const std::string& args) {
        // -i puts the response head in the output and 2>&1 adds curl's own errors, so the scoped
        // trace shows what went wrong; --max-time bounds each run.
        std::string command = "curl -s -S -i --max-time 10 " + args + " 2>&1";
        FILE* p = popen(command.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        if (p) pclose(p);
        return out;
    }
    std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

    std::string root;
    App app;
    CWebServer server;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::vector<int> fds;
};

std::string WithoutDate(const std::string& reply) {
    // The Date header changes from run to run; replacing its value with X lets whole replies be
    // compared exactly.
    return std::regex_replace(reply, std::regex("Date: [^\r]*\r\n"), "Date: X\r\n");
}

// Includes the blank line. Without a separator, npos + 4 wraps around to 3 and only the first
// three characters come back.
std::string Head(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 4); }
std::string BodyOf(const std::string& reply) {
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

struct RawCase {
    const char* request;    // sent as "<request> HTTP/1.1\r\nConnection: close\r\n<extra>\r\n"
    std::string extra;      // more header lines
    const char* status;     // expected status line
    const char* type;       // expected Content-Type, "" when none is expected
    std::string body;       // expected body
};

}  // namespace

// Every case is sent with Connection: close and checked for status line, close header,
// Content-Type when one is named, and exact body. The table fixes the rules: ".." anywhere, even
// in the query, is 403; %2e%2e is not decoded, so 404; targets not starting with "/" are 403;
// method names are case-sensitive; files without an extension, or with one in capitals, get
// application/octet-stream.
TEST_F(WebServerTest, AnswersEachTargetAsTheTableSays) {
    const std::string ok = "HTTP/1.1 200 OK", e403 = "HTTP/1.1 403 Forbidden", e404 = "HTTP/1.1 404 Not Found";
    const std::string e405 = "HTTP/1.1 405 Method Not Allowed";
    auto p403 = [](const std::string& u) { return Page("403 Forbidden", "Forbidden", "Access to the requested URL " + u + " was denied."); };
    auto p404 = [](const std::string& u) { return Page("404 Not Found", "Not Found", "The requested URL " + u + " was not found on this server."); };
    auto p405 = [](const std::string& m) { return Page("405 Method Not Allowed", "Method Not Allowed", "The request method " + m + " is not allowed on this server."); };
    const RawCase cases[] = {
        {"GET /index.html?x=1", "", ok.c_str(), "text/html", "<p>index</p>"},
        {"GET /a/../b", "", e403.c_str(), "text/html", p403("/a/../b")},
        {"GET /x?p=..", "", e403.c_str(), "text/html", p403("/x?p=..")},
        {"GET /a/.\t./b", "", e403.c_str(), "text/html", p403("/a/../b")},
        {"GET /a/%2e%2e/b", "", e404.c_str(), "text/html", p404("/a/%2e%2e/b")},
        {"GET x", "", e403.c_str(), "text/html", p403("x")},
        {"GET ../etc/passwd", "", e403.c_str(), "text/html", p403("../etc/passwd")},
        {"GET http://h/index.html", "", e403.c_str(), "text/html", p403("http://h/index.html")},
        {"GET *", "", e403.c_str(), "text/html", p403("*")},
        {"PUT /", "", e405.c_str(), "text/html", p405("PUT")},
        {"get /", "", e405.c_str(), "text/html", p405("get")},
        {"GET /README", "", ok.c_str(), "application/octet-stream", "read me"},
        {"GET /INDEX.HTML", "", ok.c_str(), "application/octet-stream", "upper"},
        {"GET /sub/a.txt", "", ok.c_str(), "text/plain", "sub a"},
        {"GET /", "", e404.c_str(), "text/html", p404("/")},
        {"GET /sub", "", e404.c_str(), "text/html", p404("/sub")},
        {"GET /nothing.txt", "", e404.c_str(), "text/html", p404("/nothing.txt")},
        {"GET /missing?q=1", "", e404.c_str(), "text/html", p404("/missing")},
        {"HEAD /ten.txt", "", ok.c_str(), "text/plain", ""},
        {"GET /empty.txt", "", ok.c_str(), "text/plain", ""},
        {"GET /ten.txt", std::string("If-Modified-Since: ") + kFileDate + "\r\n", "HTTP/1.1 304 Not Modified", "", ""},
        {"GET /ten.txt", "if-modified-since: Sun, 09 Sep 2001 01:46:39 GMT\r\n", ok.c_str(), "text/plain", "0123456789"},
        {"GET /ten.txt", "If-Modified-Since: Sunday, 09-Sep-01 01:46:40 GMT\r\n", ok.c_str(), "text/plain", "0123456789"},
        {"GET /app?a=1&b=x+y", "", ok.c_str(), "text/plain", "get:a=1&b=x y;post:"},
    };
    for (const RawCase& c : cases) {
        // Each request goes on a fresh connection, so one case's close or error cannot affect the
        // next.
        std::string request = std::string(c.request) + " HTTP/1.1\r\nConnection: close\r\n" + c.extra + "\r\n";
        std::string reply = Exchange(request);
        SCOPED_TRACE(c.request + std::string(" ") + c.extra);
        // Only the index case checks the query: a file request still reaches WebRequest, whose
        // parsed query must be "x=1".
        if (c.body == "<p>index</p>") {
            EXPECT_EQ("x=1", app.Get());
        }
        EXPECT_EQ(0u, reply.find(c.status + std::string("\r\n"))) << reply;
        std::string head = Head(reply);
        EXPECT_NE(std::string::npos, head.find("\r\nConnection: close\r\n")) << head;
        if (*c.type) {
            EXPECT_NE(std::string::npos, head.find("\r\nContent-Type: " + std::string(c.type) + "\r\n")) << head;
        }
        EXPECT_EQ(c.body, BodyOf(reply));
    }
}

// Compares whole replies after masking the date, so header order, header set and Content-Length
// are all fixed here.
TEST_F(WebServerTest, HeadersComeInTheirOrderAndThePagesAreExact) {
    // A file response starts with Last-Modified; HEAD keeps the full length.
    std::string reply = WithoutDate(Exchange("HEAD /ten.txt HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(std::string("HTTP/1.1 200 OK\r\nLast-Modified: ") + kFileDate +
                  "\r\nDate: X\r\nServer: Quenmark Http Server\r\nAccept-Ranges: none\r\nContent-Type: text/plain\r\n"
                  "Content-Length: 10\r\nConnection: close\r\n\r\n",
              reply);
    // A 304 carries only the date (and the close).
    reply = WithoutDate(Exchange(std::string("GET /ten.txt HTTP/1.1\r\nIf-Modified-Since: ") + kFileDate +
                                 "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ("HTTP/1.1 304 Not Modified\r\nDate: X\r\nConnection: close\r\n\r\n", reply);
    std::string page = Page("403 Forbidden", "Forbidden", "Access to the requested URL /../x was denied.");
    reply = WithoutDate(Exchange("GET /../x HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ("HTTP/1.1 403 Forbidden\r\nDate: X\r\nServer: Quenmark Http Server\r\nAccept-Ranges: none\r\n"
              "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page,
              reply);
    // The date is now, in its fixed form.
    reply = Exchange("GET /ten.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
    // Only the first 16 characters are compared (weekday, day, month and year, e.g. "Sun, 09 Sep
    // 2001"), so seconds passing between the reply and this check cannot fail it; only a change of
    // day in between could.
    EXPECT_NE(std::string::npos, reply.find("\r\nDate: " + std::string(EncodeHttpTime(static_cast<int>(OS_GetTime())).Ptr()).substr(0, 16)));
}

TEST_F(WebServerTest, BadRequestsGetTheFourHundredPageAndTheClose) {
    std::string page = Page("400 Bad Request", "Bad Request", "Your browser sent a request that this server could not understand.");
    // Each request must end in exactly the 400 page followed by the close; the last one puts a
    // good request first, so the reply holds a 200 before the 400 and the comparison starts at the
    // 400.
    const char* requests[] = {
        "GARBAGE\r\n\r\n", "GET / HTTP/2.0\r\n\r\n", "POST /app HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST /app HTTP/1.1\r\nContent-Length: -4\r\n\r\n",
        // A good request first: answered, then the bad one ends the connection.
        "GET /ten.txt HTTP/1.1\r\n\r\nBAD\r\n\r\n",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        std::string reply = WithoutDate(Exchange(request));
        size_t at = reply.find("HTTP/1.1 400 Bad Request\r\n");
        ASSERT_NE(std::string::npos, at) << reply;
        EXPECT_EQ("HTTP/1.1 400 Bad Request\r\nDate: X\r\nServer: Quenmark Http Server\r\nAccept-Ranges: none\r\n"
                  "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                      "\r\nConnection: close\r\n\r\n" + page,
                  reply.substr(at));
    }
}

TEST_F(WebServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    // Five requests on one connection; the fourth carries Connection: close, so exactly four are
    // answered. The form body f=a%26b must come back decoded as f=a&b.
    std::string reply = Exchange(
        "GET /ten.txt HTTP/1.1\r\n\r\nPOST /app?g=1 HTTP/1.1\r\nContent-Length: 7\r\n\r\nf=a%26b"
        "HEAD /index.html HTTP/1.1\r\n\r\nGET /README HTTP/1.1\r\nConnection: close\r\n\r\n"
        "GET /ten.txt HTTP/1.1\r\n\r\n");  // after the close: not answered
    std::regex status("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(4, std::distance(std::sregex_iterator(reply.begin(), reply.end(), status), std::sregex_iterator()));
    size_t a = reply.find("0123456789"), b = reply.find("get:g=1;post:f=a&b"), c = reply.find("text/html"),
           d = reply.find("read me");
    EXPECT_TRUE(a < b && b < c && c < d && d != std::string::npos) << reply;
    // "read me" is 7 bytes, so nothing may follow the README body: the fifth request after the
    // close got no answer.
    EXPECT_EQ(d + 7, reply.size());
    std::vector<HConnection> callers = app.Callers();
    ASSERT_EQ(4u, callers.size());
    for (HConnection h : callers) EXPECT_EQ(callers[0], h);
}

TEST_F(WebServerTest, HttpOneZeroClosesUnlessItAsksToKeepAlive) {
    std::string reply = Exchange("GET /ten.txt HTTP/1.0\r\n\r\n");
    EXPECT_NE(std::string::npos, Head(reply).find("\r\nConnection: close\r\n"));
    EXPECT_EQ("0123456789", BodyOf(reply));
    int fd = Client();
    std::string request = "GET /ten.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
    ASSERT_TRUE(nettest::WriteAll(fd, request.data(), request.size()));
    EXPECT_FALSE(nettest::WaitForEof(fd, 300));  // still open
    request = "GET /README HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(nettest::WriteAll(fd, request.data(), request.size()));
    ASSERT_TRUE(nettest::ReadUntilEof(fd, &reply, 5000));
}

TEST_F(WebServerTest, CloseDeliversALargeResponseWholeEndsItAtOnceAndFreesTheSlot) {
    // The client reads slowly from small buffers and sends more after its
    // request: the response must arrive whole, ended in order (no reset).
    int fd = Client();
    // The bytes after the request are never read by the server; the close must still deliver the
    // whole file and end with an orderly close, not a reset, even though unread data remains.
    std::string request = "GET /big.bin HTTP/1.1\r\nConnection: close\r\n\r\nEXTRA BYTES THE SERVER NEVER READS";
    ASSERT_TRUE(nettest::WriteAll(fd, request.data(), request.size()));
    OS_Sleep(200);
    std::string reply;
    char buf[65536];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 5000)) << "no end after " << reply.size();
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        ASSERT_GE(n, 0) << "reset after " << reply.size() << " bytes";
        if (n == 0) break;
        reply.append(buf, static_cast<size_t>(n));
        // Keeps writing until 200000 bytes have arrived, so unread input keeps piling up on the
        // server's side while it sends.
        if (reply.size() < 200000) nettest::WriteAll(fd, "more", 4);  // keeps talking
    }
    EXPECT_TRUE(BodyOf(reply) == Big()) << reply.size();
    // Our end is still open: the server keeps the socket only until we close.
    auto* mgr = static_cast<CTCPIPConnectionManager*>(server.GetConnectionManager());
    EXPECT_EQ(1, mgr->GetConnectionCount());
    close(fd);
    fds.clear();
    EXPECT_TRUE(WaitFor([&] { return mgr->GetConnectionCount() == 0; }, 3000));
}

// 200 clients send a request and close at once; odd-numbered ones set SO_LINGER to zero so close
// sends a reset. The server must drop all of them, reaching a count of 0, and still answer
// afterwards.
TEST_F(WebServerTest, RequestsOfClientsThatLeftAtOnceAreDropped) {
    const int kClients = 200;
    std::vector<int> gone;
    std::string request = "GET /ten.txt HTTP/1.1\r\n\r\n";
    for (int i = 0; i < kClients; i++) {
        int fd = nettest::ConnectClient(port);
        ASSERT_GE(fd, 0);
        nettest::WriteAll(fd, request.data(), request.size());
        if (i % 2) {
            struct linger l = {1, 0};  // half of them reset
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        }
        close(fd);
    }
    auto* mgr = static_cast<CTCPIPConnectionManager*>(server.GetConnectionManager());
    EXPECT_TRUE(WaitFor([&] { return mgr->GetConnectionCount() == 0; }, 10000)) << mgr->GetConnectionCount();
    // Still serving. Clients the kernel queued but the server has not taken
    // yet may briefly keep the address at its cap (a refusal then).
    EXPECT_TRUE(WaitFor(
        [&] { return BodyOf(Exchange("GET /ten.txt HTTP/1.1\r\nConnection: close\r\n\r\n")) == "0123456789"; }, 5000));
}

// After the answer, 89000 virtual ms leave the connection open and 2000 more (91000 in all) must
// close it: the idle limit lies between them.
TEST_F(WebServerTest, IdleConnectionsCloseAfterNinetySeconds) {
    int fd = Client();
    std::string request = "GET /ten.txt HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(nettest::WriteAll(fd, request.data(), request.size()));
    std::string reply;
    ASSERT_TRUE(WaitFor([&] {
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) reply.append(buf, static_cast<size_t>(n));
        return BodyOf(reply) == "0123456789";
    }, 5000));
    OS_TestAdvanceTickCount(89000);
    EXPECT_FALSE(nettest::WaitForEof(fd, 300));
    OS_TestAdvanceTickCount(2000);
    EXPECT_TRUE(nettest::WaitForEof(fd, 3000));
}

TEST_F(WebServerTest, DelayedChunksFormTheBody) {
    std::string reply = Exchange("GET /delayed HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(std::string::npos, Head(reply).find("\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"));
    EXPECT_EQ("3\r\nabc\r\n0\r\n\r\n", BodyOf(reply));
}

TEST_F(WebServerTest, CurlKeepAliveHeadConditionalOldVersionFormsAndChunks) {
    struct CurlCase {
        std::string args;
        std::vector<std::string> expect;  // in this order in curl's output
    };
    // Each case lists strings that must appear in this order in curl's output; the first case
    // fetches two URLs in one curl run over one kept-alive connection.
    const CurlCase cases[] = {
        {Url("/ten.txt") + " " + Url("/index.html"), {"200 OK", "0123456789", "200 OK", "<p>index</p>"}},
        {"-I " + Url("/ten.txt"), {"200 OK", "Content-Length: 10"}},
        {"-z '" + std::string(kFileDate) + "' " + Url("/ten.txt"), {"304 Not Modified"}},
        {"-H 'If-Modified-Since: Sun, 09 Sep 2001 01:46:39 GMT' " + Url("/ten.txt"), {"200 OK", "0123456789"}},
        {"--http1.0 " + Url("/README"), {"200 OK", "Connection: close", "read me"}},
        {"-d 'name=a+b&x=%3D1' " + Url("/app?q=z"), {"200 OK", "get:q=z;post:name=a b&x==1"}},
        {Url("/delayed"), {"Transfer-Encoding: chunked", "\r\n\r\nabc"}},
        {"--path-as-is " + Url("/a/../x"), {"403 Forbidden"}},
    };
    for (const CurlCase& c : cases) {
        std::string out = Curl(c.args);
        SCOPED_TRACE(c.args + "\n" + out);
        size_t at = 0;
        for (const std::string& e : c.expect) {
            at = out.find(e, at);
            ASSERT_NE(std::string::npos, at) << e;
        }
        // HEAD and 304: no body.
        bool bodiless = c.args.find("-I") == 0 || c.args.find("-z") == 0;
        EXPECT_TRUE(!bodiless || out.find("0123456789") == std::string::npos);
    }
    // The two URLs of the first case went over one connection.
    std::vector<HConnection> callers = app.Callers();
    ASSERT_GE(callers.size(), 2u);
    EXPECT_EQ(callers[0], callers[1]);
}

// The warning is logged once per response over 1 MiB; the small index page afterwards must not add
// a second line.
TEST_F(WebServerTest, LargeResponsesAreLoggedAndSent) {
    nettest::LogCapture log;
    std::string reply = Exchange("GET /big.bin HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(BodyOf(reply) == Big());
    EXPECT_EQ(1, log.Count("CWebServer: Warning sending response with size over 1 meg"));
    Exchange("GET /index.html HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(1, log.Count("CWebServer: Warning sending response with size over 1 meg"));
}

TEST_F(WebServerTest, PipelinedLargeFilesComeWholeWhetherSentFromTheFileOrFromMemory) {
    // The first answer goes from the open file; those queued behind it are
    // read into memory. HEAD gives the file's length and no body.
    std::string reply = Exchange("GET /big.bin HTTP/1.1\r\n\r\nHEAD /big.bin HTTP/1.1\r\n\r\n"
                                 "GET /big.bin HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::string length = "Content-Length: " + std::to_string(Big().size()) + "\r\n";
    size_t at = 0;
    // Walks the reply head by head: the first GET and the HEAD both carry the file's full
    // Content-Length, only the two GETs carry a body, and nothing may be left after the third.
    for (bool body : {true, false, true}) {
        size_t end = reply.find("\r\n\r\n", at);
        ASSERT_NE(std::string::npos, end);
        std::string head = reply.substr(at, end + 4 - at);
        EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
        EXPECT_NE(std::string::npos, head.find(length)) << head;
        at = end + 4;
        if (body) {
            EXPECT_TRUE(reply.compare(at, Big().size(), Big()) == 0);
            at += Big().size();
        }
    }
    EXPECT_EQ(at, reply.size());
}

TEST(WebServer, InitReportsThePortOrFailure) {
    App app;
    CWebServer a, b;
    int port = a.Init(&app, 0, "/tmp");
    ASSERT_GT(port, 0);
    // A second server on a port already in use reports failure with 0.
    EXPECT_EQ(0, b.Init(&app, port, "/tmp"));
    a.Shutdown();
}

TEST(WebServer, DispatchWaitsForTheNextEventButNotLonger) {
    App app;
    CWebServer server;
    app.pServer = &server;
    int port = server.Init(&app, 0, "/tmp");
    ASSERT_GT(port, 0);
    auto ms = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    };
    auto t0 = std::chrono::steady_clock::now();
    // With no events, Dispatch waits the whole timeout (with 10 ms slack) and returns false; a new
    // connection ends the wait early and returns true.
    EXPECT_FALSE(server.Dispatch(150));
    EXPECT_GE(ms(t0), 140);
    int fd = nettest::ConnectClient(port);
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.Dispatch(5000));  // the connection's announcement
    EXPECT_LT(ms(t0), 1000);
    EXPECT_EQ(1, server.GetOpenCount());
    nettest::WriteAll(fd, "GET /x HTTP/1.1\r\n\r\n", 19);
    t0 = std::chrono::steady_clock::now();
    while (app.Callers().empty() && ms(t0) < 5000) server.Dispatch(5000);
    EXPECT_LT(ms(t0), 1000);
    close(fd);
    server.Shutdown();
}

TEST(WebServerDeathTest, AnUnknownAnswerIsFatal) {
    // EXPECT_DEATH runs the block in a child process; /bad makes the callback return 7, which must
    // abort with "Invalid return!" within the 500 dispatches of 10 ms.
    EXPECT_DEATH(
        {
            App app;
            CWebServer server;
            app.pServer = &server;
            int port = server.Init(&app, 0, "/tmp");
            int fd = nettest::ConnectClient(port);
            nettest::WriteAll(fd, "GET /bad HTTP/1.1\r\n\r\n", 21);
            for (int i = 0; i < 500; i++) server.Dispatch(10);
        },
        "Invalid return!");
}

TEST(HttpTime, EncodesParsesAndRefuses) {
    // Only the fixed RFC 1123 form is accepted: day and month names are case-sensitive, other date
    // formats, an empty string and a trailing space are refused, and the weekday is not checked.
    // The seconds case shows one second apart parses as 1.
    EXPECT_EQ(CString("Thu, 01 Jan 1970 00:00:00 GMT"), EncodeHttpTime(0));
    EXPECT_EQ(CString(kFileDate), EncodeHttpTime(static_cast<int>(kFileTime)));
    int t = 0;
    ASSERT_TRUE(ParseHttpTime(kFileDate, t));
    EXPECT_TRUE(ParseHttpTime("Mon, 09 Sep 2001 01:46:40 GMT", t));  // the weekday is not checked against the date
    int a = 0, b = 0;
    ASSERT_TRUE(ParseHttpTime("Sun, 09 Sep 2001 01:46:40 GMT", a));
    ASSERT_TRUE(ParseHttpTime("Sun, 09 Sep 2001 01:46:41 GMT", b));
    EXPECT_EQ(1, b - a);
    const char* bad[] = {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "sun, 06 Nov 1994 08:49:37 GMT",
                         "Sun, 06 nov 1994 08:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT", "", "Sun, 06 Nov 1994 08:49:37 GMT "};
    for (const char* s : bad) EXPECT_FALSE(ParseHttpTime(s, t)) << s;
    // GetFileExt returns the text after the last '.', the whole name when there is no dot, and
    // nothing after a trailing dot; the search does not stop at '/', so "/a.b/c" gives "b/c".
    const char* exts[][2] = {{"/a/b.html", "html"}, {"README", "README"}, {"x.tar.gz", "gz"}, {"/a.b/c", "b/c"}, {"end.", ""}};
    for (const auto& e : exts) {
        CString file = e[0];
        EXPECT_EQ(CString(e[1]), GetFileExt(file)) << e[0];
    }
}
