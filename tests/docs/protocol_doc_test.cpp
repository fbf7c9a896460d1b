// docs/protocol.md's example sessions, replayed byte for byte against a
// relay in this process: each client's lines are sent as written, and the
// relay's lines must arrive exactly as written, with nothing in between.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/src/iniparser.h"
#include "lobby/server/proxyserver.h"
#include "tests/support/relaypackets.h"
#include "tests/support/sockets.h"

namespace {

const int kWait = 5000;

// One packet line: a client's bytes to the relay, or the relay's to it.
struct Step_t {
    std::string client, bytes;
    bool bToRelay;
    int line;  // in protocol.md
};
typedef std::vector<Step_t> Session_t;

std::string Hex(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) text += {"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15], ' '};
    return text;
}

// The fenced blocks that hold a "relay -> X:" line, in document order. In
// them "X -> relay: HEX.." and "relay -> X: HEX.." are packets; blank lines,
// "#" lines and indented lines (the field names) are prose; anything else
// is a failure, so the form stays strict.
std::vector<Session_t> Sessions() {
    std::ifstream file(NB_SOURCE_DIR "/docs/protocol.md");
    EXPECT_TRUE(file.good()) << "docs/protocol.md cannot be read";
    const std::regex up("([A-Za-z]+) -> relay: (.*)"), down("relay -> ([A-Za-z]+): (.*)"), hex("[0-9a-f]{2}");
    std::vector<Session_t> sessions;
    std::vector<std::pair<int, std::string>> block;
    bool fenced = false, session = false;
    std::string text;
    for (int n = 1; std::getline(file, text); n++) {
        if (text.compare(0, 3, "```") != 0) {
            if (fenced) block.emplace_back(n, text);
            session = session || (fenced && text.compare(0, 9, "relay -> ") == 0);
            continue;
        }
        if (fenced && session) {
            Session_t steps;
            for (auto& l : block) {
                std::smatch m;
                if (l.second.empty() || l.second[0] == '#' || l.second[0] == ' ') continue;
                bool isUp = std::regex_match(l.second, m, up);
                if (!isUp && !std::regex_match(l.second, m, down)) {
                    ADD_FAILURE() << "protocol.md line " << l.first << " is neither a packet nor prose";
                    continue;
                }
                Step_t step = {m[1].str(), "", isUp, l.first};
                std::istringstream words(m[2].str());
                for (std::string w; words >> w;) {
                    if (std::regex_match(w, hex)) {
                        step.bytes += static_cast<char>(std::stoi(w, nullptr, 16));
                    } else {
                        ADD_FAILURE() << "protocol.md line " << l.first << ": " << w << " is not a byte";
                    }
                }
                steps.push_back(step);
            }
            sessions.push_back(steps);
        }
        fenced = !fenced;
        session = false;
        block.clear();
    }
    return sessions;
}

// A fresh standalone relay on a loopback port the system chose.
class ProtocolDoc : public ::testing::Test {
protected:
    void SetUp() override {
        g_INI.RemoveAll();
        g_INI["ProxyServer"]["Port"] = "0";
        g_INI["ProxyServer"]["Address"] = "127.0.0.1";
        m_pRelay.reset(new CProxyServer(nullptr));
        ASSERT_TRUE(m_pRelay->Start());
        m_Sessions = Sessions();
        ASSERT_EQ(2u, m_Sessions.size()) << "the registration session and the key session";
    }
    void TearDown() override {
        for (auto& c : m_Clients)
            if (c.second >= 0) close(c.second);
        m_pRelay.reset();
        g_INI.RemoveAll();
    }
    // Each client connects at its first line; the relay's bytes are read
    // only as far as the document shows them.
    void Replay(const Session_t& session) {
        for (const Step_t& s : session) {
            if (!m_Clients.count(s.client)) m_Clients[s.client] = ConnectClient(m_pRelay->GetPort());
            int fd = m_Clients[s.client];
            ASSERT_GE(fd, 0) << "line " << s.line;
            if (s.bToRelay) {
                ASSERT_TRUE(WriteAll(fd, s.bytes)) << "line " << s.line;
                continue;
            }
            std::string got(s.bytes.size(), '\0');
            ASSERT_TRUE(ReadExactly(fd, &got[0], got.size(), kWait)) << "line " << s.line << ": the relay sent less";
            EXPECT_EQ(Hex(s.bytes), Hex(got)) << "line " << s.line;
        }
        // Nothing the document leaves out was sent: a fresh echo is what each
        // client reads next.
        for (auto& c : m_Clients) {
            std::string echo = RelayPacket(16, 0, PH_TYPE_ECHO, 'z'), got(16, '\0');
            ASSERT_TRUE(WriteAll(c.second, echo));
            ASSERT_TRUE(ReadExactly(c.second, &got[0], got.size(), kWait)) << c.first;
            EXPECT_EQ(Hex(echo), Hex(got)) << "client " << c.first << " got bytes the document does not show";
        }
    }

    std::unique_ptr<CProxyServer> m_pRelay;
    std::vector<Session_t> m_Sessions;
    std::map<std::string, int> m_Clients;  // name -> socket
};

}  // namespace

TEST_F(ProtocolDoc, TheExampleSessionIsWhatARelaySends) { Replay(m_Sessions[0]); }

TEST_F(ProtocolDoc, ARefusedKeyShowsAsTheEchoComingBackFirst) {
    m_pRelay->SetKey(1001, 31337);  // the deposit the document's key session names
    Replay(m_Sessions[1]);
}
