// The configuration reference against the code: the shipped pages are what
// the key table renders, every key the servers read has a row and every row
// is read, and the documented defaults are the ones in force.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "common/src/iniparser.h"
#include "lobby/server/agones.h"
#include "lobby/server/configdoc.h"
#include "lobby/server/configkeys.h"
#include "lobby/server/proxyserver.h"
#include "lobby/server/statusserver.h"
#include "tests/support/relayharness.h"
#include "tests/support/sockets.h"

namespace {

std::string ReadSource(const std::string& path) {
    // Reads from the source tree in binary mode, so line endings are kept. A missing file reads as
    // empty and fails the comparison.
    std::ifstream in(std::string(NB_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const ConfigKey_t& Row(const char* section, const char* key) {
    int i = FindConfigKey(section, key);
    // A missing row is a failure, and row 0 stands in so the test goes on without indexing -1.
    EXPECT_GE(i, 0) << section << "/" << key;
    return g_ConfigKeys[i < 0 ? 0 : i];
}

}  // namespace

TEST(ConfigReference, ShippedPagesAreWhatTheKeyTableRenders) {
    // The rendered text must match the shipped file byte for byte.
    EXPECT_EQ(RenderConfigMarkdown(), ReadSource("docs/configuration.md"))
        << "docs/configuration.md is out of date: run scripts/docs.sh";
    EXPECT_EQ(RenderConfigManPage(), ReadSource("packaging/natbridged.ini.5"))
        << "packaging/natbridged.ini.5 is out of date: run scripts/docs.sh";
    // Both name every key, and the sample configuration shows every key of
    // the daemon's own sections (set or commented out).
    std::string sample = ReadSource("etc/natbridged.ini");
    for (int i = 0; i < g_ConfigKeyCount; i++) {
        const ConfigKey_t& k = g_ConfigKeys[i];
        // Markdown names a key in a table cell, and the man page in a .B line.
        EXPECT_NE(std::string::npos, RenderConfigMarkdown().find(std::string("| `") + k.name + "` |")) << k.name;
        EXPECT_NE(std::string::npos, RenderConfigManPage().find(std::string(".B ") + k.name + "\n")) << k.name;
        // Lobby keys are not required in the sample.
        if (std::string(k.section) == "Lobby") continue;
        // The key must start a line, optionally after ';' (commented out), followed by " =".
        std::regex line(std::string("\\n;?") + k.name + " =");
        EXPECT_TRUE(std::regex_search(sample, line)) << k.section << "/" << k.name << " is not in etc/natbridged.ini";
    }
}

TEST(ConfigReference, EveryKeyTheServersReadHasARowAndEveryRowIsRead) {
    // Keys are read through ConfigValue only.
    for (const char* source : {"lobby/server/proxyserver.cpp", "lobby/server/statusserver.cpp",
                               "lobby/server/proxycore.cpp", "lobby/server/proxycore_limits.cpp",
                               "lobby/server/relaydaemon.cpp", "lobby/server/statuscontrol.cpp",
                               "lobby/server/agones.cpp"})
        EXPECT_EQ(std::string::npos, ReadSource(source).find("g_INI.Get")) << source << " reads g_INI directly";
    // The Status port is found free and then released, so the status server can bind it.
    int port = 0, blocker = ListenOnFreePort(&port);
    close(blocker);
    g_INI.RemoveAll();
    g_INI["ProxyServer"]["Port"] = "0";
    g_INI["ProxyServer"]["Address"] = "127.0.0.1";
    g_INI["Status"]["Port"] = std::to_string(port).c_str();
    // Enabled makes ReadConfig read the remaining Agones keys, which it skips when disabled.
    g_INI["Agones"]["Enabled"] = "1";
    {
        AgonesConfig_t agones;
        ASSERT_TRUE(CAgones::ReadConfig(&agones));
        CProxyServer relay(nullptr);
        ASSERT_TRUE(relay.Start());
        RelayStats_t stats;
        CStatusServer status(stats);
        ASSERT_TRUE(CStatusServer::IsConfigured());
        ASSERT_TRUE(status.Start());
        status.Stop();
        CLobbyServer host;
        // Both a standalone relay and one given a CLobbyServer are started, so keys read on either
        // path count.
        CProxyServer embedded(&host);
        ASSERT_TRUE(embedded.Start());
    }
    g_INI.RemoveAll();
    // Each documented key must have been read by at least one of the starts above.
    for (int i = 0; i < g_ConfigKeyCount; i++)
        EXPECT_TRUE(ConfigKeyWasRead(i)) << g_ConfigKeys[i].section << "/" << g_ConfigKeys[i].name
                                         << " is documented but no server reads it";
}

TEST(ConfigReference, DocumentedDefaultsAreTheOnesInForce) {
    // With an empty configuration, ConfiguredLimits returns the defaults.
    g_INI.RemoveAll();
    ProxyLimits_t d = CProxyServer::ConfiguredLimits();
    const struct {
        const char* key;
        long long value;  // in the unit the key is written in
    } cases[] = {
        {"MaxQueue", d.maxQueue},
        {"MaxQueueGrace", d.maxQueueGraceMs},
        {"LoginTimeout", d.loginTimeoutMs / 1000},
        {"PacketTimeout", d.packetTimeoutMs / 1000},
        {"IdleTimeout", d.idleTimeoutMs / 1000},
        {"MaxClientsPerAddress", d.maxClientsPerAddress},
        {"MaxMemory", d.maxMemory},
        {"MaxClientRate", d.maxClientRate},
        {"MaxClientBurst", d.maxClientBurst},
        {"MaxTotalRate", d.maxTotalRate},
        {"Registration", d.registration ? 1 : 0},
        {"MaxAuthFailures", d.maxAuthFailures},
        {"MaxKeys", d.maxKeys},
        {"KeyLifetime", d.keyLifetimeMs / 1000},
        {"Port", 0},
    };
    // Defaults in milliseconds are divided by 1000 where the key is written in seconds, then
    // compared as text with the table's defaultValue.
    for (const auto& c : cases) EXPECT_EQ(std::to_string(c.value), Row("ProxyServer", c.key).defaultValue) << c.key;
    EXPECT_EQ(std::to_string(kTicketDefaultMaxLifetime), Row("ProxyServer", "TicketMaxLifetime").defaultValue);
    EXPECT_EQ(std::to_string(kTicketDefaultSkew), Row("ProxyServer", "TicketSkew").defaultValue);
    EXPECT_EQ(std::to_string(CStatusServer::ConfiguredMaxConnections()), Row("Status", "MaxConnections").defaultValue);
    EXPECT_EQ(std::to_string(WEB_HEADER_TIMEOUT_MS / 1000), Row("Status", "HeaderTimeout").defaultValue);
    EXPECT_EQ(std::string(kStatusDefaultAddress), Row("Status", "Address").defaultValue);
    EXPECT_EQ(std::to_string(kAgonesDefaultHealthSeconds), Row("Agones", "HealthInterval").defaultValue);
}

TEST(ConfigReference, ManPageEscapesWhatRoffWouldTakeAsMarkup) {
    std::string man = RenderConfigManPage();
    // The page must begin with the .TH title line.
    EXPECT_EQ(0u, man.find(".TH NATBRIDGED.INI 5 "));
    // A literal's hyphen is a minus sign to type; a backslash is printed.
    EXPECT_NE(std::string::npos, man.find("\\fBError: ProxyServer TLSPort, TLSCert and TLSKey go together"));
    EXPECT_NE(std::string::npos, man.find("\\fB::1\\fR"));
    std::istringstream lines(man);
    // No backtick may survive rendering, and no line may start with ', which roff takes as a
    // control line.
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(std::string::npos, line.find('`')) << line;
        EXPECT_TRUE(line.empty() || line[0] != '\'') << line;
    }
}

TEST(ConfigKeysDeathTest, AKeyWithoutARowIsAProgrammingError) {
    // Asking ConfigValue for a key with no table row must end the process with this message.
    EXPECT_DEATH(ConfigValue("ProxyServer", "MaxSpeed"), "ProxyServer/MaxSpeed has no row in the key table");
}
