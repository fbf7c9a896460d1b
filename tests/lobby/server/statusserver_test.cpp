// The status pages rendered from filled figures, and the server over loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/src/iniparser.h"
#include "common/src/osutils.h"
#include "lobby/server/statuspage.h"
#include "lobby/server/statusserver.h"
#include "lobby/server/version.h"
#include "tests/support/sockets.h"
#include "tests/support/waitfor.h"

namespace {

// Every figure a distinct value: one shown under the wrong name shows.
void Fill(RelayStats_t& s) {
    s.connectionsOpen = 3, s.clientsLoggedIn = 2, s.bufferedBytes = 4096, s.registrations = 11;
    s.authentications = 12, s.authenticationFailures = 13, s.packetsRelayed = 14, s.echoes = 16;
    // 1,500,000,000,000 does not fit in 32 bits, so rendering it intact shows the figure is
    // carried at 64 bits.
    s.bytesRelayed = 1500000000000, s.refusedPerAddress = 40, s.connectionsPaused = 5;
    // Each cause array starts at its own base, and a cause's value is base plus its index, so a
    // metric's value names its slot.
    for (int i = 0; i < RELAY_PAUSE_CAUSES; i++) s.pauses[i] = 50 + i;
    for (int i = 0; i < RELAY_REFUSED_CAUSES; i++) s.loginsRefused[i] = 60 + i;
    for (int i = 0; i < RELAY_DROP_CAUSES; i++) s.dropped[i] = 20 + i;
    for (int i = 0; i < RELAY_CONDEMN_CAUSES; i++) s.condemned[i] = 30 + i;
    s.condemned[RELAY_CONDEMN_WS_PACKET_BOUNDARY] = 41;  // 40 is refusedPerAddress
    s.keys = 70, s.keyDeposits = 71, s.draining = true, s.tlsHandshakeFailures = 90, s.totalRateLimited = true;
    // The relay's refusals and the status port's add up.
    for (int i = 0; i < PROXY_REFUSED_KINDS; i++) s.proxyRefused[i] = 130u + static_cast<uint64_t>(i);
    // The untrusted_source metric expects 140, which is the relay's 130 for that slot plus the
    // status port's 10.
    s.statusProxyRefused[PROXY_REFUSED_UNTRUSTED] = 10;
    s.shards = 2, s.shardConnections[0] = 91, s.shardConnections[1] = 92, s.crossShardPackets = 93;
    s.shardWakeups = 94, s.migrations = 95, s.maxConnections = 127;
    for (int i = 0; i < RELAY_TRANSPORTS; i++) s.connectionsByTransport[i] = 96 + i;
    for (int i = 0; i < RELAY_WS_HANDSHAKE_RESULTS; i++) s.wsHandshakes[i] = 100 + i;
    // The metric for code 1008 reads 118 and 1014 reads 124, so the slot index is the code minus
    // 1000 for these; "other" and "none" take slots 15 and 16.
    for (int i = 0; i < RELAY_WS_CLOSE_SLOTS; i++) s.wsCloses[i] = 110 + i;
    for (int i = 0; i < RELAY_KEY_REFUSALS; i++) s.keyRequestsRefused[i] = 80 + i;
}

// Same overlapping count as in the page tests.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// One request; the response (head and body, cut at Content-Length), "" on time-out.
std::string Exchange(int port, const std::string& method, const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n", in;
    // If connect fails, nothing is sent, and the read loop below ends on the first failed receive
    // with whatever was read, normally "".
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0)
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    for (;;) {
        // Reading stops once the head is complete and, except for HEAD or a response without
        // Content-Length, the body holds as many bytes as Content-Length says. std::stoul reads
        // the digits and stops at "\r".
        size_t end = in.find("\r\n\r\n"), at = in.find("Content-Length: ");
        if (end != std::string::npos &&
            in.size() >= end + 4 + (method == "HEAD" || at == std::string::npos ? 0 : std::stoul(in.substr(at + 16))))
            break;
        struct pollfd p = {fd, POLLIN, 0};
        char buf[65536];
        // A 5 s silence, a closed connection or an error ends the read with what has arrived.
        ssize_t n = poll(&p, 1, 5000) == 1 ? recv(fd, buf, sizeof buf, 0) : -1;
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return in;
}

// Read back as 7 s uptime, 123,456,789 resident bytes and 42 open descriptors.
const ProcessFigures_t kProcess = {7, 123456789, 42};

}  // namespace

TEST(StatusRender, MetricsCarryEveryFigureWithOneHelpAndTypePerFamily) {
    RelayStats_t s;
    Fill(s);
    std::string text = CStatusServer::RenderMetrics(CStatusServer::Collect(s, kProcess));
    const char* const samples[] = {
        "natbridge_connections_open 3", "natbridge_clients_logged_in 2", "natbridge_buffered_bytes 4096",
        "natbridge_connections_paused 5", "natbridge_registrations_total 11", "natbridge_authentications_total 12",
        "natbridge_authentication_failures_total 13", "natbridge_packets_relayed_total 14",
        "natbridge_bytes_relayed_total 1500000000000", "natbridge_echoes_total 16",
        "natbridge_packets_dropped_total{cause=\"unknown_destination\"} 20",
        "natbridge_packets_dropped_total{cause=\"not_logged_in\"} 21",
        "natbridge_packets_dropped_total{cause=\"other_scope\"} 22",
        "natbridge_connections_condemned_total{cause=\"bad_header_size\"} 30",
        "natbridge_connections_condemned_total{cause=\"buffer_overflow\"} 31",
        "natbridge_connections_condemned_total{cause=\"send_queue_overflow\"} 32",
        "natbridge_connections_condemned_total{cause=\"login_timeout\"} 33",
        "natbridge_connections_condemned_total{cause=\"packet_timeout\"} 34",
        "natbridge_connections_condemned_total{cause=\"memory_budget\"} 35",
        "natbridge_connections_condemned_total{cause=\"no_progress\"} 36",
        "natbridge_connections_condemned_total{cause=\"auth_failures\"} 37",
        "natbridge_connections_condemned_total{cause=\"idle_timeout\"} 38",
        "natbridge_connections_condemned_total{cause=\"ws_protocol\"} 39",
        "natbridge_connections_condemned_total{cause=\"ws_packet_boundary\"} 41",
        "natbridge_connections_refused_total{cause=\"per_address\"} 40",
        "natbridge_logins_refused_total{cause=\"registration_closed\"} 60",
        "natbridge_logins_refused_total{cause=\"bad_key\"} 61",
        "natbridge_logins_refused_total{cause=\"malformed\"} 62",
        "natbridge_logins_refused_total{cause=\"expired_ticket\"} 63",
        "natbridge_logins_refused_total{cause=\"bad_ticket\"} 64",
        "natbridge_pauses_total{cause=\"rate\"} 50", "natbridge_pauses_total{cause=\"memory\"} 51",
        "natbridge_pauses_total{cause=\"shard\"} 52", "natbridge_pauses_total{cause=\"total_rate\"} 53",
        "natbridge_total_rate_limited 1",
        "natbridge_proxy_protocol_refused_total{cause=\"untrusted_source\"} 140",
        "natbridge_proxy_protocol_refused_total{cause=\"malformed\"} 131",
        "natbridge_proxy_protocol_refused_total{cause=\"oversized\"} 132",
        "natbridge_proxy_protocol_refused_total{cause=\"timeout\"} 133",
        "natbridge_tls_handshake_failures_total 90", "natbridge_shard_connections{shard=\"0\"} 91",
        "natbridge_shard_connections{shard=\"1\"} 92", "natbridge_cross_shard_packets_total 93",
        "natbridge_shard_wakeups_total 94", "natbridge_migrations_total 95",
        "natbridge_connections_by_transport{transport=\"tcp\"} 96",
        "natbridge_connections_by_transport{transport=\"tls\"} 97",
        "natbridge_connections_by_transport{transport=\"ws\"} 98",
        "natbridge_connections_by_transport{transport=\"wss\"} 99",
        "natbridge_ws_handshakes_total{result=\"ok\"} 100",
        "natbridge_ws_handshakes_total{result=\"bad_request\"} 101",
        "natbridge_ws_handshakes_total{result=\"bad_version\"} 102",
        "natbridge_ws_handshakes_total{result=\"bad_origin\"} 103",
        "natbridge_ws_handshakes_total{result=\"bad_path\"} 104",
        "natbridge_ws_handshakes_total{result=\"timeout\"} 105",
        "natbridge_ws_closes_total{code=\"1000\"} 110", "natbridge_ws_closes_total{code=\"1001\"} 111",
        "natbridge_ws_closes_total{code=\"1008\"} 118", "natbridge_ws_closes_total{code=\"1014\"} 124",
        "natbridge_ws_closes_total{code=\"other\"} 125", "natbridge_ws_closes_total{code=\"none\"} 126",
        "natbridge_keys 70",
        "natbridge_key_deposits_total 71",
        "natbridge_key_requests_refused_total{cause=\"unauthorized\"} 80",
        "natbridge_key_requests_refused_total{cause=\"malformed\"} 81",
        "natbridge_key_requests_refused_total{cause=\"full\"} 82",
        "natbridge_key_requests_refused_total{cause=\"too_large\"} 83", "natbridge_draining 1",
        "natbridge_capacity_connections 127", "natbridge_info{version=\"" NB_VERSION_TEXT "\"} 1",
        "natbridge_uptime_seconds 7",
        "natbridge_resident_memory_bytes 123456789", "natbridge_open_fds 42",
    };
    // Each sample must appear after the one before it, so the list also fixes the order of lines
    // in the output.
    size_t last = 0;
    for (std::string sample : samples) {
        // Matching between newlines keeps a short name from matching a longer one that starts with
        // it.
        size_t at = text.find("\n" + sample + "\n");
        ASSERT_NE(std::string::npos, at) << sample << "\n" << text;
        EXPECT_GT(at, last) << sample << ": page order";
        last = at;
        // The family name ends at the label brace or, without labels, at the space before the
        // value.
        std::string name = sample.substr(0, sample.find_first_of("{ "));
        // Names ending in "_total" must be declared as counters; all others as gauges.
        bool counter = name.compare(name.size() - 6, 6, "_total") == 0;
        EXPECT_EQ(1u, Count(text, "# HELP " + name + " ")) << sample;
        EXPECT_EQ(1u, Count(text, "# TYPE " + name + (counter ? " counter\n" : " gauge\n"))) << sample;
        EXPECT_LT(text.find("# TYPE " + name + " "), at) << sample << ": the type comes first";
    }
    // Every line ends in a newline: 84 sample lines plus one HELP and one TYPE line for each of
    // the 34 families.
    EXPECT_EQ(84u + 2 * 34u, Count(text, "\n")) << "84 samples of 34 families, nothing else";
    // What the process cannot read is left out, not shown as -1.
    std::string unread = CStatusServer::RenderMetrics(CStatusServer::Collect(s, {0, -1, -1}));
    EXPECT_EQ(std::string::npos, unread.find("natbridge_open_fds"));
    EXPECT_EQ(std::string::npos, unread.find("natbridge_resident_memory_bytes"));
}

TEST(StatusRender, PageShowsEachFigureByIdEscapedAndRefreshes) {
    RelayStats_t s;
    Fill(s);
    CStatusHistory history;
    StatusPageFacts_t facts = {7000, true, false, 27900, 0, 9100, false, 4096, 1 << 30};
    // The -1 resident size here appears on the page as "unknown", not as a number.
    std::string page = CStatusPage::Render(CStatusServer::Collect(s, {7, -1, 42}), history,
                                           CStatusHistory::Take(s, 7000), facts);
    for (const char* cell : {"connections_open\">3<", "bytes_relayed_total\">1500000000000<",
                             "packets_dropped_total.not_logged_in\">21<", "connections_refused_total.per_address\">40<",
                             "resident_memory_bytes\">unknown<", "open_fds\">42<"})
        EXPECT_NE(std::string::npos, page.find(std::string("id=\"") + cell)) << cell;
    // One value cell for each of the 84 metric samples.
    EXPECT_EQ(84u, Count(page, "<td class=\"v\""));
    EXPECT_NE(std::string::npos, page.find("<meta http-equiv=\"refresh\" content=\"5\">"));
    EXPECT_NE(std::string::npos, page.find("Relay: listening"));
    facts.listening = false;
    // Only facts.listening changes between the renders, and the status line follows it.
    EXPECT_NE(std::string::npos, CStatusPage::Render({}, history, {}, facts).find("Relay: not listening"));
    // An existing entity is escaped again ("&amp;" becomes "&amp;amp;"), so the page shows the
    // text exactly as given.
    EXPECT_EQ("a&amp;b &lt;i&gt; &quot;q&quot; &#39;s&#39; &amp;amp;", CStatusPage::EscapeHtml("a&b <i> \"q\" 's' &amp;"));
}

TEST(StatusServer, AnswersEachPathAndMethodAsAnOperatorExpects) {
    RelayStats_t stats;
    Fill(stats);
    // Fill sets draining, so it is reset here before the server starts.
    stats.draining = false;
    CStatusServer server(stats);
    // Port 0 lets the system choose a free port; GetPort then reports it.
    ASSERT_TRUE(server.Start(0, "127.0.0.1"));
    const struct {
        bool listening;
        const char *method, *path, *head, *body;  // the response's start and a text it holds (after the start)
    } cases[] = {
        {true, "GET", "/metrics", "200 OK", "Content-Type: text/plain; version=0.0.4\r\n"},
        {true, "GET", "/metrics?x=1", "200 OK", "\nnatbridge_echoes_total 16\n"},
        {true, "GET", "/", "200 OK", "Content-Type: text/html; charset=iso-8859-1\r\n"},
        {true, "GET", "/", "200 OK", "\r\nContent-Security-Policy: default-src 'none'; style-src 'sha256-"},
        {true, "GET", "/healthz", "200 OK", "\r\n\r\nOK"},
        {false, "GET", "/healthz", "503 Service Unavailable", "\r\n\r\nrelay not listening\n"},
        {false, "HEAD", "/healthz", "503 Service Unavailable", "Content-Length: 20\r\n\r\n"},
        {true, "HEAD", "/metrics", "200 OK", "\r\n\r\n"},
        {true, "GET", "/nothing", "404 Not Found", "The requested URL /nothing was not found"},
        {true, "GET", "/metrics/", "404 Not Found", ""},
        {true, "GET", "/../etc/passwd", "403 Forbidden", ""},
        {true, "POST", "/metrics", "405 Method Not Allowed", "Allow: GET, HEAD\r\n"},
        {true, "PUT", "/", "405 Method Not Allowed", "Allow: GET, HEAD\r\n"},
    };
    for (const auto& c : cases) {
        // The flag is set just before each request, and /healthz answers according to it, so the
        // server reads the figures at each request.
        stats.listening = c.listening;
        std::string r = Exchange(server.GetPort(), c.method, c.path);
        EXPECT_EQ(0u, r.find(std::string("HTTP/1.1 ") + c.head + "\r\n")) << c.method << " " << c.path << "\n" << r;
        EXPECT_NE(std::string::npos, r.find(c.body)) << c.method << " " << c.path << "\n" << r;
        // For HEAD the response must end at the blank line after the head. The Content-Length of
        // 20 above is the length of "relay not listening\n", the body GET would send.
        EXPECT_TRUE(std::string(c.method) != "HEAD" || r.size() == r.find("\r\n\r\n") + 4) << c.path << ": no body";
    }
    // The policy header is sent with the HTML page only.
    EXPECT_EQ(std::string::npos, Exchange(server.GetPort(), "GET", "/metrics").find("Content-Security-Policy"));
    server.Stop();
}

TEST(StatusServer, FiguresAndUptimeAreReadAtEachScrapeAcrossTheTickWrap) {
    RelayStats_t stats;
    CStatusServer server(stats);
    ASSERT_TRUE(server.Start(0, "127.0.0.1"));
    auto figure = [&](const std::string& name) {
        std::string r = Exchange(server.GetPort(), "GET", "/metrics");
        size_t at = r.find("\n" + name + " ");
        // -1 stands for a figure missing from the scrape.
        return at == std::string::npos ? -1LL : std::stoll(r.substr(at + name.size() + 2));
    };
    stats.Add(stats.packetsRelayed, 1000);
    EXPECT_EQ(1000, figure("natbridge_packets_relayed_total"));
    long long before = figure("natbridge_uptime_seconds");
    // Steps below the 32-bit wrap, as the status thread's passes take them.
    for (int i = 0; i < 5; i++) {
        // Each step is 2^30 ms, a quarter of the 32-bit tick range, so five steps wrap the counter
        // once. Scraping after each step lets the server see every step, none of them as large as
        // the wrap.
        OS_TestAdvanceTickCount(0x40000000u);
        figure("natbridge_uptime_seconds");
    }
    // Five steps of 2^30 ms are at least 5 × 1,073,741 s. An uptime taken from the raw 32-bit tick
    // would come out smaller after the wrap.
    EXPECT_GE(figure("natbridge_uptime_seconds"), before + 5 * (0x40000000LL / 1000));
    // Standard input, output and error, plus the listening and accepted sockets, make more than
    // three.
    EXPECT_GT(figure("natbridge_open_fds"), 3);
    server.Stop();
}

TEST(StatusConfig, OnlyASectionWithANonZeroPortAsksForAServer) {
    const struct {
        const char* port;  // null: no section
        bool configured;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {" 0 ", false}, {"9100", true}, {"x1", true}};
    for (const auto& c : cases) {
        // The global configuration is cleared before each case so no earlier case's section
        // remains.
        g_INI.RemoveAll();
        if (c.port) g_INI["Status"]["Port"] = c.port;
        EXPECT_EQ(c.configured, CStatusServer::IsConfigured()) << (c.port ? c.port : "(none)");
    }
    g_INI.RemoveAll();
}

// The status thread samples every 10 s of the tick counter: the page's
// charts grow a point per sample, with the rates between them.
TEST(StatusServer, SamplesEveryTenSecondsOfVirtualTimeForTheCharts) {
    RelayStats_t stats;
    CStatusServer server(stats);
    ASSERT_TRUE(server.Start(0, "127.0.0.1"));
    auto chart = [&](const std::string& id) {
        std::string page = Exchange(server.GetPort(), "GET", "/");
        size_t at = page.find("<figure id=\"" + id + "\"");
        return at == std::string::npos ? std::string() : page.substr(at, page.find("</figure>", at) - at);
    };
    // A byte rate needs two samples, so the chart starts out with its placeholder text.
    EXPECT_NE(std::string::npos, chart("chart-bytes").find("collecting samples")) << "no rate before a second sample";
    for (int i = 1; i <= 3; i++) {
        // 100,000 bytes each 10 s is 10,000 bytes/s; clients go up by one a step.
        stats.Add(stats.bytesRelayed, 100000);  // 10,000 bytes/s over each 10 s
        stats.Add(stats.clientsLoggedIn, 1);
        // The tick moves on by exactly one sample interval, so the status thread's next pass finds
        // a sample due.
        OS_TestAdvanceTickCount(kStatusSampleMs);
        // The status thread's next pass (at most 100 ms away) takes the sample.
        EXPECT_TRUE(WaitFor([&] { return Count(chart("chart-clients"), ",") >= static_cast<size_t>(i + 1); }))
            << "sample " << i;
    }
    // A point for now joins them once the newest sample is a second old.
    std::string bytes = chart("chart-bytes"), clients = chart("chart-clients");
    // Four samples give three rate points, and a fourth joins once a current point is drawn, so
    // either count passes.
    EXPECT_GE(Count(bytes, ","), 3u) << "a rate per pair of samples\n" << bytes;
    EXPECT_LE(Count(bytes, ","), 4u) << bytes;
    // 10,000 bytes/s sits just under an axis top of 10.0 KiB (10,240).
    EXPECT_NE(std::string::npos, bytes.find(">10.0 KiB<")) << "the axis top above 10,000 bytes/s\n" << bytes;
    EXPECT_GE(Count(clients, ","), 4u) << "a level per sample\n" << clients;
    EXPECT_LE(Count(clients, ","), 5u) << clients;
    server.Stop();
}

// A section without "HeaderTimeout" keeps the 20 s bound: a request head
// that never completes is closed after it, not held until the idle bound.
TEST(StatusConfig, AnAbsentHeaderTimeoutKeepsTheDefaultBound) {
    // Opening and closing a listener finds a port that is free at that moment, for the
    // configuration to name.
    int port = 0, blocker = ListenAt("127.0.0.1", &port, 1);
    close(blocker);
    g_INI.RemoveAll();
    g_INI["Status"]["Port"] = std::to_string(port).c_str();
    RelayStats_t stats;
    CStatusServer server(stats);
    // Start() without arguments takes its port from the [Status] section just set.
    ASSERT_TRUE(server.Start());
    int fd = ConnectClient(port);
    ASSERT_GE(fd, 0);
    // The head lacks its closing blank line, so the server is left waiting for the rest of it.
    ASSERT_TRUE(WriteAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n"));
    // The head's clock starts when the server reads it, which a busy machine
    // may delay: the time is moved on in steps of the bound until it closes,
    // three at most, which stays below the 90 s idle bound that would also
    // close it.
    bool closed = false;
    for (int step = 0; step < 3 && !closed; step++) {
        // Each step passes the header bound by one second.
        OS_TestAdvanceTickCount(WEB_HEADER_TIMEOUT_MS + 1000);
        char byte;
        // The connection counts as closed when it becomes readable within 2 s and the read returns
        // end of stream or an error.
        closed = WaitReadable(fd, 2000) && recv(fd, &byte, 1, 0) <= 0;
    }
    EXPECT_TRUE(closed) << "closed once the head is overdue";
    close(fd);
    server.Stop();
    // The configuration is cleared so later tests start without a [Status] section.
    g_INI.RemoveAll();
}
