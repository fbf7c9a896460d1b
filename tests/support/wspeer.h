// Test support for the WebSocket clients: the installed peers (python3
// websockets, node ws; ws_server.py / ws_server.js beside this file) started
// as child processes, and a scripted loopback server for the answers and
// frames no ordinary server sends, with the client's frames decoded.
#ifndef NB_TESTS_SUPPORT_WSPEER_H
#define NB_TESTS_SUPPORT_WSPEER_H

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/src/network/websocket.h"
#include "tests/common/src/network/nettest.h"
#include "tests/support/process.h"
#include "tests/support/tlscerts.h"

// One peer process: "python" or "node"; its ports by name ("plain", "tls").
class CWsPeer {
public:
    explicit CWsPeer(const std::string& kind) : m_Dir(MakeTempDir()) {
        std::string ca = TestCert("ca.pem");
        std::string script = kind == "python" ? "ws_server.py" : "ws_server.js";
        WriteFile(m_Dir + "/" + script, ReadFile(NB_SOURCE_DIR "/tests/support/" + script));
        std::string program = m_Dir + "/run.sh";
        WriteFile(program, kind == "python" ? "#!/bin/sh\nexec /usr/bin/python3 ./" + script + "\n"
                                            : "#!/bin/sh\nNODE_PATH=/usr/share/nodejs exec node ./" + script + "\n");
        chmod(program.c_str(), 0755);
        if (!m_Process.Start(program, m_Dir, {{"NB_CERT_DIR", ca.substr(0, ca.rfind('/'))}}) ||
            !m_Process.WaitForOutput("ready", 15000))
            return;
        std::istringstream lines(m_Process.Output());
        std::string name;
        int port;
        while (lines >> name >> port) m_Ports[name] = port;
    }
    ~CWsPeer() { RemoveTree(m_Dir); }
    bool Ready() const { return m_Ports.size() == 2; }
    std::string Output() const { return m_Process.Output(); }
    int Port(const std::string& name) const { return m_Ports.count(name) ? m_Ports.at(name) : 0; }

private:
    std::string m_Dir;
    CTestProcess m_Process;  // killed by its destructor, before m_Dir goes
    std::map<std::string, int> m_Ports;
};

// One frame as the client sent it, unmasked.
struct WsFrame_t {
    int opcode;
    bool fin, masked;
    std::string payload;
};

// The frames in bytes, as far as they are complete.
inline std::vector<WsFrame_t> DecodeFrames(const std::string& bytes) {
    std::vector<WsFrame_t> frames;
    size_t at = 0;
    while (at + 2 <= bytes.size()) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
        uint64_t length = p[1] & 0x7F;
        size_t head = 2;
        if (length >= 126) {
            int extra = length == 126 ? 2 : 8;
            if (at + 2 + extra > bytes.size()) break;
            length = 0;
            for (int i = 0; i < extra; i++) length = length << 8 | p[2 + i];
            head += extra;
        }
        bool masked = (p[1] & 0x80) != 0;
        size_t total = head + (masked ? 4 : 0) + length;
        if (at + total > bytes.size()) break;
        WsFrame_t frame{p[0] & 0x0F, (p[0] & 0x80) != 0, masked, bytes.substr(at + total - length, length)};
        for (size_t i = 0; masked && i < length; i++) frame.payload[i] ^= static_cast<char>(p[head + i % 4]);
        frames.push_back(frame);
        at += total;
    }
    return frames;
}

// A frame as a server sends it (unmasked), at its shortest length.
inline std::string ServerFrame(int opcode, const std::string& payload, bool fin = true) {
    std::string out(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
        out += static_cast<char>(payload.size());
    } else {
        out += static_cast<char>(126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    }
    return out + payload;
}

// The close code a close frame's payload carries; 0 without one.
inline int CloseCodeOf(const std::string& payload) {
    if (payload.size() < 2) return 0;
    return static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
}

// "101" accepting the request's key, with extra fields (lines ending CR LF).
inline std::string AcceptAnswer(const std::string& request, const std::string& extra = "") {
    size_t at = request.find("Sec-WebSocket-Key: ");
    std::string key = at == std::string::npos ? "" : request.substr(at + 19, request.find("\r\n", at) - at - 19);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           std::string(WsAcceptKey(key.c_str()).Ptr()) + "\r\n" + extra + "\r\n";
}

// Accepts one connection on loopback, reads its request head and writes
// what answer(request) returns in one write. An answer that is not a 101 is
// followed by our end of the stream. Then it keeps everything the client
// sends until the client ends the connection, or, with endOnClose, until
// the client's close frame is in, when it ends the connection itself (it
// never sends a close of its own there), or 10 s pass.
class CScriptedWsServer {
public:
    explicit CScriptedWsServer(std::function<std::string(const std::string&)> answer, bool endOnClose = true)
        : m_Answer(std::move(answer)), m_bEndOnClose(endOnClose) {
        m_Listen = nettest::ListenLoopback(&port);
        m_Thread = std::thread([this] { Serve(); });
    }
    ~CScriptedWsServer() { Join(); }
    // Waits for the server to finish; then request and received hold it all.
    void Join() {
        if (m_Thread.joinable()) m_Thread.join();
        if (m_Listen >= 0) close(m_Listen);
        m_Listen = -1;
    }

    int port = 0;
    std::string request, received;

private:
    void Serve() {
        if (!nettest::WaitReadable(m_Listen, 10000)) return;
        int c = accept(m_Listen, nullptr, nullptr);
        if (c < 0) return;
        char byte;
        while (request.find("\r\n\r\n") == std::string::npos && nettest::ReadExactly(c, &byte, 1, 10000)) {
            request += byte;
        }
        std::string answer = m_Answer(request);
        nettest::WriteAll(c, answer);
        if (answer.compare(0, 12, "HTTP/1.1 101") != 0) shutdown(c, SHUT_WR);
        char block[4096];
        while (nettest::WaitReadable(c, 10000)) {
            ssize_t n = recv(c, block, sizeof block, 0);
            if (n <= 0) break;
            received.append(block, static_cast<size_t>(n));
            bool closed = false;
            for (const WsFrame_t& frame : DecodeFrames(received)) closed = closed || frame.opcode == WS_OP_CLOSE;
            if (closed && m_bEndOnClose) break;
        }
        close(c);
    }

    std::function<std::string(const std::string&)> m_Answer;
    bool m_bEndOnClose;
    int m_Listen = -1;
    std::thread m_Thread;
};

#endif
