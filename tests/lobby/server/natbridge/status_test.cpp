// The status server end to end: the daemon binary with a "Status" section,
// /metrics read by the Prometheus text-format parser (status_scrape.py beside
// this file), "/" rendered by headless chromium, the counters checked against
// the traffic sent here.
#include "lobby/server/version.h"
#include "tests/lobby/server/natbridge/statusdaemon.h"

using namespace statusdaemon;

// Three relay connections are opened but only a and b register, so idle counts as open without
// being logged in; 25 packets of 100 bytes go from a to b's id, which the relayed counters must
// show as 25 and 2500.
TEST_F(Status, MetricsParseAndCountTheTrafficSentThroughTheRelay) {
    NEED_PARSER();
    ASSERT_NO_FATAL_FAILURE(StartWithStatus());
    CRelayClient a, b, idle;
    Connect(a), Connect(b), Connect(idle);
    ASSERT_GT(a.Register(kWait), 0);
    int ub = b.Register(kWait);
    const int kPackets = 25, kSize = 100;
    // RelayPacket(kSize, ub) builds kSize bytes addressed to b's registered id, and SendAll writes
    // all of them before the next packet is built.
    for (int i = 0; i < kPackets; i++) ASSERT_TRUE(a.SendAll(RelayPacket(kSize, ub).data(), kSize));
    CBuffer got;
    // The loop index is streamed on failure, so a stall names the first packet that never reached
    // b.
    for (int i = 0; i < kPackets; i++) ASSERT_TRUE(b.ReadPacket(got, kWait)) << i;
    ASSERT_TRUE(a.SendAll(RelayPacket(20, 12345).data(), 20));  // nobody holds 12345
    Echo(b), Echo(b), Echo(b), Echo(idle);                  // echoes work before login too
    // The relay publishes its per-packet figures at its next tick.
    std::map<std::string, long long> m;
    // The lambda assigns m on every attempt, so after the wait m holds the very scrape whose echo
    // count reached 4; the later checks read that scrape and do not fetch again.
    EXPECT_TRUE(WaitFor([&] { return (m = Scrape())["natbridge_echoes_total"] == 4; }, kWait));
    const std::pair<const char*, long long> expected[] = {
        {"natbridge_connections_open", 3},
        {"natbridge_clients_logged_in", 2},
        {"natbridge_registrations_total", 2},
        {"natbridge_authentications_total", 0},
        {"natbridge_packets_relayed_total", kPackets},
        {"natbridge_bytes_relayed_total", kPackets * kSize},
        {"natbridge_echoes_total", 4},
        {"natbridge_packets_dropped_total{cause=\"unknown_destination\"}", 1},
        {"natbridge_packets_dropped_total{cause=\"not_logged_in\"}", 0},
        {"natbridge_connections_condemned_total{cause=\"bad_header_size\"}", 0},
        {"natbridge_connections_refused_total{cause=\"per_address\"}", 0},
    };
    // The count is asserted before the value is compared, because m[...] on a missing key inserts
    // 0, and several expected figures are 0 and would then pass unseen.
    for (const auto& e : expected) {
        ASSERT_EQ(1u, m.count(e.first)) << e.first;
        EXPECT_EQ(e.second, m[e.first]) << e.first;
    }
    EXPECT_GE(m["natbridge_open_fds"], 5) << "three clients, two listeners";
    EXPECT_GT(m["natbridge_resident_memory_bytes"], 1 << 20);
    // The fetch mode of the script prints the HTTP status, the content type and the body on
    // separate lines, so the whole output is compared in one string.
    EXPECT_EQ("STATUS 200\nTYPE text/plain\nOK", RunCommand(m_Python + " " + kScript + " fetch " + Url("/healthz")));
    // After a closes, b and idle remain: logged-in clients drop from 2 to 1 and open connections
    // from 3 to 2, which the relay also publishes only at a tick.
    a.Close();  // a client that goes is no longer counted
    EXPECT_TRUE(WaitFor([&] { return Scrape()["natbridge_clients_logged_in"] == 1; }, kWait));
    EXPECT_EQ(2, Scrape()["natbridge_connections_open"]);
}

TEST_F(Status, ChromiumShowsTheFiguresOnTheStatusPage) {
    // The test is skipped rather than failed where no chromium is on PATH.
    if (!Succeeds("sh -c 'command -v chromium'")) GTEST_SKIP() << "chromium is missing";
    ASSERT_NO_FATAL_FAILURE(StartWithStatus());
    CRelayClient a;
    Connect(a);
    ASSERT_GT(a.Register(kWait), 0);
    Echo(a);
    // Fetching raw text needs no prometheus_client, so a plain python3 is used when no
    // parser-capable Python was found.
    std::string python = m_Python.empty() ? "python3" : m_Python;  // fetching needs no parser
    EXPECT_TRUE(WaitFor([&] {
        // The sample is searched with a newline on both sides so only the whole line matches, and
        // not, say, a value of 10 or a longer name ending in the same text.
        return RunCommand(python + " " + kScript + " fetch " + Url("/metrics")).find("\nnatbridge_echoes_total 1\n") !=
               std::string::npos;
    }, kWait)) << "published at the relay's next tick";
    // The chromium profile goes under the test directory, which TearDown removes.
    std::string dom = RunCommand("chromium --headless --no-sandbox --disable-gpu --user-data-dir=" + m_Dir +
                                 "/chromium --dump-dom " + Url("/"));
    // A labelled counter appears on the page with its label value after a dot in the cell id, here
    // the unknown_destination cause of dropped packets.
    for (const char* shown : {"<title>natbridge status</title>", "http-equiv=\"refresh\"", "Relay: listening",
                              "id=\"registrations_total\">1</td>", "id=\"echoes_total\">1</td>",
                              "id=\"connections_open\">1</td>", "id=\"packets_dropped_total.unknown_destination\">0<"})
        EXPECT_NE(std::string::npos, dom.find(shown)) << shown << "\n" << dom;
}

// The summary says what /metrics says, and every chart of the last hour is
// drawn, under the page's own Content-Security-Policy.
TEST_F(Status, ChromiumShowsTheSummaryOfMetricsAndDrawsTheCharts) {
    NEED_PARSER();
    if (!Succeeds("sh -c 'command -v chromium'")) GTEST_SKIP() << "chromium is missing";
    ASSERT_NO_FATAL_FAILURE(StartWithStatus());
    CRelayClient a, b, c;
    Connect(a), Connect(b), Connect(c);
    ASSERT_GT(a.Register(kWait), 0);
    ASSERT_GT(b.Register(kWait), 0);
    // Both registrations must be visible in /metrics before the page is dumped, so the page and
    // the later scrape agree on two clients.
    EXPECT_TRUE(WaitFor([&] { return Scrape()["natbridge_clients_logged_in"] == 2; }, kWait));
    // Until the first sample is a second old a level is a dot, after it a line.
    std::string dom = RunCommand("chromium --headless --no-sandbox --disable-gpu --user-data-dir=" + m_Dir +
                                 "/chromium --dump-dom " + Url("/"));
    // The scrape follows the dump, so figures that change on their own, such as uptime, may differ
    // slightly and are compared with a tolerance.
    std::map<std::string, long long> m = Scrape();
    // shown reads the number in the given attribute right after an element id; it returns -12345
    // when the id is absent, so the comparison fails and prints the page instead of std::stoll
    // throwing.
    auto shown = [&dom](const std::string& id, const char* attribute = "data-value") {
        std::smatch match;
        std::regex pattern("id=\"" + id + "\" " + attribute + "=\"(-?[0-9]+)\"");
        return std::regex_search(dom, match, pattern) ? std::stoll(match[1]) : -12345;
    };
    const std::pair<const char*, const char*> same[] = {
        {"sum-clients", "natbridge_clients_logged_in"},
        {"sum-memory", "natbridge_buffered_bytes"},
        {"sum-paused", "natbridge_connections_paused"},
        {"sum-draining", "natbridge_draining"},
    };
    for (const auto& f : same) EXPECT_EQ(m[f.second], shown(f.first)) << f.first << "\n" << dom;
    // Uptime may advance between the dump and the scrape, hence a margin of 2 seconds.
    EXPECT_NEAR(m["natbridge_uptime_seconds"], shown("sum-uptime"), 2);
    // The listeners summary carries the relay's port as its data-value.
    EXPECT_EQ(m_RelayPort, shown("sum-listeners"));
    EXPECT_NE(std::string::npos, dom.find("status " + std::to_string(m_StatusPort) + " (HTTP)"));
    std::smatch capacity;
    ASSERT_TRUE(std::regex_search(dom, capacity, std::regex("data-capacity=\"([0-9]+)\"")));
    // The capacity is shown in thousands: data-capacity="2000" must appear as "of 2," in the text,
    // since 2000 / 1000 is 2 in integer division.
    EXPECT_NE(std::string::npos, dom.find("of " + std::to_string(std::stoll(capacity[1]) / 1000) + ",")) << dom;
    EXPECT_EQ(0, shown("sum-bytes")) << "nothing relayed";
    // Each chart must draw a polyline or a circle; only the counter charts may instead say they
    // are still collecting samples, while the level charts (clients and memory) must always draw
    // something.
    for (const char* chart : {"chart-clients", "chart-bytes", "chart-packets", "chart-drops", "chart-memory"}) {
        size_t at = dom.find(std::string("<figure id=\"") + chart + "\"");
        ASSERT_NE(std::string::npos, at) << chart << "\n" << dom;
        std::string figure = dom.substr(at, dom.find("</figure>", at) - at);
        bool drawn = figure.find("<polyline") != std::string::npos || figure.find("<circle") != std::string::npos;
        bool level = std::string(chart) == "chart-clients" || std::string(chart) == "chart-memory";
        EXPECT_TRUE(drawn || (!level && figure.find("collecting samples") != std::string::npos))
            << chart << "\n" << figure;
    }
    // curl -I sends HEAD, so only the response headers are read for the policy.
    std::string head = RunCommand("curl -sI " + Url("/"));
    EXPECT_NE(std::string::npos, head.find("Content-Security-Policy: default-src 'none'; style-src 'sha256-")) << head;
}

// Without the section (or with Port 0) start-up is the relay's alone; with
// it, a second socket listens, on 127.0.0.1 only.
TEST_F(Status, AbsentWithoutTheSection) {
    // The exact start-up log of a daemon without a status server: optional Warning or Maximum
    // lines, then the relay's lines, with the Threads line optional and no status line allowed
    // anywhere.
    const std::regex asBefore(
        "([0-9:]{8} (Warning|Maximum)[^\n]*\n)*[0-9:]{8} Server  started\\. PID=[0-9]+ load average: [^\n]*\n"
        "[0-9:]{8} Debug info is OFF\\.\n[0-9:]{8} Proxy Server Port= [0-9]+\n"
        "[0-9:]{8} Proxy Server MaxConnections= [0-9]+\n([0-9:]{8} Proxy Server Threads= [0-9]+\n)?");
    // An absent section, a section with only an address, Port = 0 and an empty Port each have to
    // start the relay alone.
    for (const char* config : {"", "[Status]\nAddress = 127.0.0.1\n", "[Status]\nPort = 0\n", "[Status]\nPort =\n"}) {
        CTestProcess p;
        ASSERT_EQ(0, Launch(p, config)) << config;
        EXPECT_TRUE(std::regex_match(Log(), asBefore)) << config << "\n" << Log();
        // After returns 0 when no Threads line was logged, and std::max turns that into the single
        // listening socket of one thread.
        int threads = std::max(1, After("Proxy Server Threads= "));
        EXPECT_EQ(threads, SocketsOf(p.Pid())) << config << ": the relay's listening sockets alone, one per thread";
        p.Signal(SIGINT);
        EXPECT_EQ(0, p.WaitExit(10000));
    }
    ASSERT_NO_FATAL_FAILURE(StartWithStatus());
    // With the section present there is exactly one socket more, the status listener.
    EXPECT_EQ(std::max(1, After("Proxy Server Threads= ")) + 1, SocketsOf(m_Process.Pid()));
    CRelayClient local, other;
    EXPECT_TRUE(local.Connect("127.0.0.1", m_StatusPort, kWait));
    EXPECT_FALSE(other.Connect("127.0.0.2", m_StatusPort, kWait)) << "127.0.0.1 by default";
}

TEST_F(Status, APortThatCannotBeOpenedEndsStartUpWithStatusOne) {
    // blocker keeps a port listening so the first case cannot bind it; it stays open until the
    // loop ends.
    int port = 0, blocker = ListenOnFreePort(&port);
    const std::string busy = std::to_string(port);
    // Each case pairs a Status setting with the error line it must log: a busy port, a non-numeric
    // port, 65535, and a name the daemon cannot listen on.
    const std::pair<std::string, std::string> cases[] = {
        {"Port = " + busy, "Error: Status server cannot listen on 127.0.0.1 port " + busy + "\n"},
        {"Port = 9x", "Error: Status Port \"9x\" is not a port number\n"},
        {"Port = 65535", "Error: Status Port \"65535\" is not a port number\n"},
        {"Port = 1234\nAddress = status.example", "Error: Status server cannot listen on status.example port 1234\n"},
    };
    for (const auto& c : cases) {
        CTestProcess p;
        // With serves false, Launch returns the exit status instead of waiting for the daemon to
        // serve.
        EXPECT_EQ(1, Launch(p, "[Status]\n" + c.first + "\n", false)) << c.first;
        std::string log = Log();
        // The error line is expected after the relay's port line, because the relay starts before
        // the status server.
        EXPECT_LT(log.find("Proxy Server Port= "), log.find(c.second)) << c.first << ": the relay first\n" << log;
        EXPECT_EQ(std::string::npos, log.find("Debug assert failed")) << log;
    }
    close(blocker);
}

// Scrapes while a burst is relayed: each one parses, the counter only grows,
// and the burst arrives whole.
TEST_F(Status, ScrapesDuringARelayingBurst) {
    NEED_PARSER();
    ASSERT_NO_FATAL_FAILURE(StartWithStatus());
    CRelayClient a, b;
    Connect(a), Connect(b);
    ASSERT_GT(a.Register(kWait), 0);
    int ub = b.Register(kWait);
    const int kPackets = 20000, kSize = 512;
    // The reader thread increments the count while the main thread polls it, hence std::atomic.
    std::atomic<int> received{0};
    std::thread reader([&] {
        CBuffer got;
        while (received < kPackets && b.ReadPacket(got, kWait)) received++;
    });
    std::thread writer([&] {
        std::string batch;
        // One batch of 100 packets sent 200 times makes the 20000 packets.
        for (int i = 0; i < 100; i++) batch += RelayPacket(kSize, ub);
        for (int i = 0; i < kPackets / 100; i++) a.SendAll(batch.data(), static_cast<int>(batch.size()));
    });
    long long last = 0;
    // At most 200 scrapes, so the loop ends even if delivery stalls; each scrape's counter must
    // not be lower than the one before it.
    for (int scrapes = 0; received < kPackets && scrapes < 200; scrapes++) {
        long long now = Scrape()["natbridge_packets_relayed_total"];
        EXPECT_GE(now, last);
        last = now;
    }
    writer.join();
    reader.join();
    EXPECT_EQ(kPackets, received.load());
    // The relayed total catches up at the relay's next tick after the burst ends.
    EXPECT_TRUE(WaitFor([&] { return Scrape()["natbridge_packets_relayed_total"] == kPackets; }, kWait));
}

// The status port and the relay count their connections apart: a flood of
// idle connections to the status port (16 taken from one address) leaves
// relay logins and another address's /healthz served.
TEST_F(Status, AFloodOfTheStatusPortLeavesTheRelayAndOtherAddressesServed) {
    // The relay settings are empty, and MaxConnections = 32 goes into the Status section.
    ASSERT_NO_FATAL_FAILURE(StartWithStatus("", "MaxConnections = 32\n"));
    std::vector<CRelayClient> flood(200);
    int taken = 0;
    // Only the connections the status port accepts are counted; a limit of 16 per address is
    // applied to the rest.
    for (CRelayClient& c : flood) taken += c.Connect("127.0.0.1", m_StatusPort, kWait) ? 1 : 0;
    EXPECT_GT(taken, 0);
    for (int i = 0; i < 10; i++) {
        CRelayClient client;
        Connect(client);
        EXPECT_GT(client.Register(kWait), 0) << i;
    }
    // The refusal is logged once the per-address limit of 16 is hit.
    EXPECT_NE(std::string::npos, Log().find("CWebServer: Refusing connections from 127.0.0.1 beyond 16 per address"));
    std::string health = RunCommand("curl -s --interface 127.0.0.2 --max-time 5 " + Url("/healthz"));
    EXPECT_EQ("OK", health);
}

// /status.json from a relay of two shards with WebSocket on: what an
// allocator reads, typed as JSON types, agreeing with /metrics.
TEST_F(Status, StatusJsonGivesTheLoadAndCapacityOfEveryShardAndListener) {
    NEED_PARSER();
    // These settings go into the ProxyServer section: two shards, WebSocket on, and a capacity of
    // 500.
    ASSERT_NO_FATAL_FAILURE(StartWithStatus("Threads = 2\nWebSocket = 1\nMaxConnections = 500\n"));
    CRelayClient a, b, c;
    Connect(a), Connect(b), Connect(c);
    ASSERT_GT(a.Register(kWait), 0);
    ASSERT_GT(b.Register(kWait), 0);
    std::string json;
    auto fetch = [&] {
        int status = -1;
        json = RunCommand(m_Python + " " + kScript + " json " + Url("/status.json"), &status);
        EXPECT_EQ(0, status) << json;
        return json;
    };
    // The shards' figures are published at the relay's next tick.
    std::regex shard("\\{\"connections\":([0-9]+),\"shard\":([0-9]+)\\}");
    // The shard entries must appear in order, with shard 0 before shard 1; the total is returned
    // only when there are exactly two entries, and -1 otherwise. For example, 2 and 1 connections
    // give 3.
    auto shardTotal = [&] {
        int total = 0, entries = 0;
        std::string text = fetch();
        for (std::sregex_iterator i(text.begin(), text.end(), shard), e; i != e; ++i, entries++) {
            EXPECT_EQ(entries, std::stoi((*i)[2]));
            total += std::stoi((*i)[1]);
        }
        return entries == 2 ? total : -1;
    };
    // a, b and c make 3 connections across the two shards.
    EXPECT_TRUE(WaitFor([&] { return shardTotal() == 3; }, kWait)) << json;
    const std::string port = std::to_string(m_RelayPort);
    // With WebSocket on, the relay's one port is listed twice, once as tcp and once as ws.
    const std::string fields[] = {
        "TYPE application/json\n{", "\"buffered_bytes\":0,", "\"capacity_connections\":500,",
        "\"clients_logged_in\":2,", "\"connections_open\":3,", "\"draining\":false,", "\"keys\":0,",
        "\"listening\":true,", "\"max_memory\":1073741824,", "\"version\":\"" NB_VERSION_TEXT "\"}",
        "\"listeners\":[{\"port\":" + port + ",\"transport\":\"tcp\"},{\"port\":" + port + ",\"transport\":\"ws\"}]"};
    for (const std::string& field : fields)
        EXPECT_NE(std::string::npos, json.find(field)) << field << "\n" << json;
    EXPECT_TRUE(std::regex_search(json, std::regex("\"uptime_seconds\":[0-9]+,"))) << json;

    // /metrics must report the same capacity and version as the JSON.
    std::map<std::string, long long> m = Scrape();
    EXPECT_EQ(500, m["natbridge_capacity_connections"]);
    EXPECT_EQ(1, m["natbridge_info{version=\"" NB_VERSION_TEXT "\"}"]);
    // The status page's rules: GET and HEAD, nothing else.
    EXPECT_EQ("405", RunCommand("curl -s -o /dev/null -w '%{http_code}' -X POST " + Url("/status.json")));
}
