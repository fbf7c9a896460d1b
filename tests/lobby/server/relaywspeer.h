// Test support: a WebSocket client of the relay written from the codec's
// client role, over a plain socket or TLS (CTlsPeer), that can also send
// what no well-behaved client would: raw heads, raw frames, fragments cut
// anywhere. Its reads collect whole messages, pings, pongs and the close.
// One thread at a time. Header-only.
#ifndef NB_TESTS_LOBBY_SERVER_RELAYWSPEER_H
#define NB_TESTS_LOBBY_SERVER_RELAYWSPEER_H

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "common/src/network/websocket.h"
#include "tests/support/sockets.h"
#include "tests/support/tlspeer.h"

class CRelayWsPeer final : private IWebSocketSink {
public:
    struct Event_t {
        int opcode = 0;    // WS_OP_BINARY, WS_OP_TEXT, WS_OP_PING, WS_OP_PONG, WS_OP_CLOSE
        std::string data;  // the message, the control payload, or the close's reason
        int code = 0;      // a close's code
    };

    CRelayWsPeer() : m_Codec(WS_ROLE_CLIENT, this, 1u << 24) {}
    ~CRelayWsPeer() {
        if (m_Fd >= 0) close(m_Fd);
    }

    bool Connect(int port, bool tls, int timeoutMs = 5000) {
        m_Fd = ConnectClient(port);
        if (m_Fd < 0) return false;
        if (!tls) return true;
        m_pTls.reset(new CTlsPeer());
        return m_pTls->Handshake(m_Fd, timeoutMs);
    }
    // Raw bytes, through TLS when connected so.
    bool SendRaw(const std::string& bytes) {
        return WriteAll(m_Fd, m_pTls ? m_pTls->Seal(bytes) : bytes);
    }
    // A request as WsAppendRequest writes it, plus extra field lines.
    static std::string Request(const std::string& path = "/", const std::string& origin = "",
                               const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==") {
        CBuffer out;
        WsAppendRequest(&out, "127.0.0.1", path.c_str(), key.c_str(), origin.c_str(), "");
        return std::string(static_cast<const char*>(out.Data()), static_cast<size_t>(out.Length()));
    }
    // Sends head and reads the answer's head: its status (0: none came);
    // *pHead the whole head. Bytes after it are decoded as frames.
    int Handshake(const std::string& head, std::string* pHead = nullptr, int timeoutMs = 5000) {
        if (!SendRaw(head)) return 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t end;
        while ((end = m_In.find("\r\n\r\n")) == std::string::npos) {
            if (!ReadMore(MsLeft(deadline))) return 0;
        }
        std::string answer = m_In.substr(0, end + 4);
        m_In.erase(0, end + 4);
        if (pHead) *pHead = answer;
        int status = answer.size() > 12 ? atoi(answer.c_str() + 9) : 0;
        m_bOpen = status == 101;
        Decode();
        return status;
    }
    // The whole upgrade; true on 101.
    bool Upgrade(int port, bool tls, const std::string& path = "/") {
        return Connect(port, tls) && Handshake(Request(path)) == 101;
    }
    // One frame, masked; fin false leaves the message open.
    std::string Frame(int opcode, const std::string& payload, bool fin = true) const {
        CBuffer out;
        m_Codec.AppendFrame(&out, opcode, payload.data(), payload.size(), fin);
        return std::string(static_cast<const char*>(out.Data()), static_cast<size_t>(out.Length()));
    }
    bool Send(const std::string& payload, int opcode = WS_OP_BINARY) { return SendRaw(Frame(opcode, payload)); }
    // The payload as a message of frames cut at the given sizes (the rest
    // in the last), all in one write.
    bool SendFragments(const std::string& payload, std::initializer_list<size_t> cuts) {
        std::string bytes;
        size_t at = 0;
        int opcode = WS_OP_BINARY;
        for (size_t cut : cuts) {
            bytes += Frame(opcode, payload.substr(at, cut), false);
            at += cut;
            opcode = WS_OP_CONTINUATION;
        }
        bytes += Frame(opcode, payload.substr(at));
        return SendRaw(bytes);
    }
    // The next event within timeoutMs; false when none came (or the
    // connection ended first).
    bool Next(Event_t* pEvent, int timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_Events.empty()) {
            if (!ReadMore(MsLeft(deadline))) return false;
            Decode();
        }
        *pEvent = m_Events.front();
        m_Events.pop_front();
        return true;
    }
    // The next event that is not a ping (answered) or pong.
    bool NextData(Event_t* pEvent, int timeoutMs = 5000) {
        while (Next(pEvent, timeoutMs)) {
            if (pEvent->opcode == WS_OP_PING) {
                Send(pEvent->data, WS_OP_PONG);
                continue;
            }
            if (pEvent->opcode != WS_OP_PONG) return true;
        }
        return false;
    }
    // The server ended the TCP connection within timeoutMs (what came
    // before is decoded first).
    bool WaitEnd(int timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (ReadMore(MsLeft(deadline))) Decode();
        return m_bEnded;
    }
    int Fd() const { return m_Fd; }
    // Our end of TCP (without a close frame).
    void Close() {
        if (m_Fd >= 0) close(m_Fd);
        m_Fd = -1;
    }

private:
    bool ReadMore(int timeoutMs) {
        if (m_bEnded || !WaitReadable(m_Fd, timeoutMs)) return false;
        char buffer[65536];
        ssize_t n = recv(m_Fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            m_bEnded = true;
            return false;
        }
        if (m_pTls) {
            m_pTls->Give(buffer, static_cast<size_t>(n));
            m_In += m_pTls->Open();
        } else {
            m_In.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    void Decode() {
        if (m_In.empty() || !m_bOpen) return;
        std::string bytes;
        bytes.swap(m_In);
        m_Codec.Feed(&bytes[0], bytes.size());
    }
    virtual void WsData(int opcode, char* data, size_t length, bool first, bool last) override {
        if (first) m_Message.clear();
        m_Message.append(data, length);
        if (last) m_Events.push_back({opcode, m_Message, 0});
    }
    virtual void WsPing(const char* data, size_t length) override {
        m_Events.push_back({WS_OP_PING, std::string(data, length), 0});
    }
    virtual void WsPong(const char* data, size_t length) override {
        m_Events.push_back({WS_OP_PONG, std::string(data, length), 0});
    }
    virtual void WsClose(int code, const char* reason, size_t length) override {
        m_Events.push_back({WS_OP_CLOSE, std::string(reason, length), code});
    }
    virtual void WsError(int code, const char* reason) override {
        m_Events.push_back({-1, reason, code});
    }

    int m_Fd = -1;
    std::unique_ptr<CTlsPeer> m_pTls;
    CWebSocketCodec m_Codec;
    std::string m_In;        // received, not decoded yet (a head first)
    std::string m_Message;   // the data message being gathered
    std::deque<Event_t> m_Events;
    bool m_bEnded = false;
    bool m_bOpen = false;    // the handshake got its 101: what follows is frames
};

#endif
