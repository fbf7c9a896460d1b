// /status.json as a JSON parser reads it (python3's json): every field with
// its type and value for a relay not started, one shard, and two shards with
// every transport; and the string escaping against every byte.
#include <gtest/gtest.h>

#include <string>

#include "lobby/server/relaystats.h"
#include "lobby/server/statusjson.h"
#include "lobby/server/version.h"
#include "tests/support/process.h"

namespace {

// program (python3, the file's path in sys.argv[1]) run on text.
std::string Python(const std::string& program, const std::string& text) {
    std::string dir = MakeTempDir();
    WriteFile(dir + "/in.json", text);
    int status = -1;
    std::string out = RunCommand("python3 -c '" + program + "' " + dir + "/in.json 2>&1", &status);
    RemoveTree(dir);
    EXPECT_EQ(0, status) << out << "\n" << text;
    return out;
}

// text parsed by python3's json and written back with sorted keys and no
// blanks: a value of the wrong type (1 for true, "1" for 1) shows.
std::string Canonical(const std::string& text) {
    return Python("import json,sys; d=json.load(open(sys.argv[1], encoding=\"ascii\")); "
                  "print(json.dumps(d, sort_keys=True, separators=(\",\",\":\")))",
                  text);
}

const std::string kVersion = "\"version\":\"" NB_VERSION_TEXT "\"";

}  // namespace

TEST(StatusJson, ParsesWithEveryFieldTypedForNoOneAndTwoShards) {
    RelayStats_t fresh;

    RelayStats_t one;
    one.port = 27900, one.listening = true, one.clientsLoggedIn = 2, one.connectionsOpen = 3;
    one.maxConnections = 4000, one.bufferedBytes = 4096, one.maxMemory = 1073741824, one.keys = 7;
    one.shards = 1, one.shardConnections[0] = 3;

    RelayStats_t two;
    two.port = 27900, two.tlsPort = 27943, two.webSocket = true, two.udpPort = 27999, two.draining = true;
    two.clientsLoggedIn = 5000000000LL, two.connectionsOpen = 11, two.maxConnections = 1048576;
    two.shards = 2, two.shardConnections[0] = 5, two.shardConnections[1] = 6;

    const struct {
        const char* name;
        const RelayStats_t& stats;
        int64_t uptime;
        std::string expected;
    } cases[] = {
        {"not started", fresh, 0,
         "{\"buffered_bytes\":0,\"capacity_connections\":0,\"clients_logged_in\":0,\"connections_open\":0,"
         "\"draining\":false,\"keys\":0,\"listeners\":[],\"listening\":false,\"max_memory\":0,"
         "\"shards\":[{\"connections\":0,\"shard\":0}],\"uptime_seconds\":0," + kVersion + "}\n"},
        {"one shard", one, 61,
         "{\"buffered_bytes\":4096,\"capacity_connections\":4000,\"clients_logged_in\":2,\"connections_open\":3,"
         "\"draining\":false,\"keys\":7,\"listeners\":[{\"port\":27900,\"transport\":\"tcp\"}],\"listening\":true,"
         "\"max_memory\":1073741824,\"shards\":[{\"connections\":3,\"shard\":0}],\"uptime_seconds\":61," +
             kVersion + "}\n"},
        {"two shards, every transport, draining", two, 9000000000LL,
         "{\"buffered_bytes\":0,\"capacity_connections\":1048576,\"clients_logged_in\":5000000000,"
         "\"connections_open\":11,\"draining\":true,\"keys\":0,\"listeners\":["
         "{\"port\":27900,\"transport\":\"tcp\"},{\"port\":27943,\"transport\":\"tls\"},"
         "{\"port\":27900,\"transport\":\"ws\"},{\"port\":27943,\"transport\":\"wss\"},"
         "{\"port\":27999,\"transport\":\"udp\"}],\"listening\":false,\"max_memory\":0,"
         "\"shards\":[{\"connections\":5,\"shard\":0},{\"connections\":6,\"shard\":1}],"
         "\"uptime_seconds\":9000000000," + kVersion + "}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, Canonical(CStatusJson::Render(c.stats, c.uptime))) << c.name;

    // WebSocket without TLS: "ws" on the plain port only.
    RelayStats_t ws;
    ws.port = 80, ws.webSocket = true;
    std::string text = CStatusJson::Render(ws, 0);
    EXPECT_NE(std::string::npos,
              text.find("\"listeners\":[{\"port\":80,\"transport\":\"tcp\"},{\"port\":80,\"transport\":\"ws\"}]"))
        << text;
}

TEST(StatusJson, EscapingKeepsEveryByteAndYieldsPlainAscii) {
    // Every byte, read back as ISO-8859-1 characters.
    std::string all;
    for (int i = 0; i < 256; i++) all += static_cast<char>(i);
    std::string escaped = CStatusJson::Escape(all);
    for (char ch : escaped) ASSERT_TRUE(ch >= 0x20 && ch < 0x7f) << static_cast<int>(ch);
    EXPECT_EQ("True\n", Python("import json,sys; s=json.load(open(sys.argv[1], encoding=\"ascii\")); "
                               "print(len(s) == 256 and all(ord(c) == i for i, c in enumerate(s)))",
                               "\"" + escaped + "\""));
}
