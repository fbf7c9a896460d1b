// Test support: a stand-in for the Agones SDK sidecar's REST gateway. A web
// server on a loopback port, pumped by a thread of its own, that records
// every request (method, path, Content-Type, body) and answers it with
// "{}" and 200, or with 404 for the paths under a prefix it is told to
// refuse. The tests compare the recorded calls with what the game server
// should have said.
#ifndef NB_TESTS_SUPPORT_AGONESSIDECAR_H
#define NB_TESTS_SUPPORT_AGONESSIDECAR_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/src/network/webserver.h"

struct SidecarCall_t {
    std::string method, path, type, body;
    std::string Text() const { return method + " " + path + " " + body; }
};

class CSidecar : private IWebServerCallback {
public:
    ~CSidecar() { Stop(); }
    // Listens on 127.0.0.1:port (0: the system chooses); false when it
    // cannot. Once.
    bool Start(int port = 0) {
        m_Port = m_Server.Init(this, port, "", "127.0.0.1");
        if (m_Port == 0) return false;
        m_Thread = std::thread([this] {
            while (!m_bStop) m_Server.Dispatch(20);
        });
        return true;
    }
    void Stop() {
        if (m_Port == 0) return;
        m_bStop = true;
        m_Thread.join();
        m_Server.Shutdown();
        m_Port = 0;
    }
    int Port() const { return m_Port; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(m_Port); }
    // Paths starting with prefix are answered 404 from now on.
    void Refuse(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Refused = prefix;
    }
    std::vector<SidecarCall_t> Calls() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls;
    }
    // The calls as "METHOD path body", one string each.
    std::vector<std::string> Texts() {
        std::vector<std::string> texts;
        for (const SidecarCall_t& c : Calls()) texts.push_back(c.Text());
        return texts;
    }

private:
    int WebRequest(const CString&, const CAssocArray<CString, CString>&,
                   const CAssocArray<CString, CString>&) override {
        return WEB_NOT_FOUND;
    }
    // The sidecar's thread, inside Dispatch.
    bool WebRawRequest(HConnection h, HttpVersion_t, const CString& method, const CString& uri,
                       const HttpHeader_t& header, const CBuffer& body) override {
        const CString* type = HttpFindField(header, "Content-Type");
        SidecarCall_t call{method.Ptr(), uri.Ptr(), type ? type->Ptr() : "",
                           std::string(static_cast<const char*>(body.Data()), static_cast<size_t>(body.Length()))};
        bool refused;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Calls.push_back(call);
            refused = !m_Refused.empty() && call.path.compare(0, m_Refused.size(), m_Refused) == 0;
        }
        std::string answer = refused ? "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
                                       "Content-Length: 2\r\n\r\n{}"
                                     : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                       "Content-Length: 2\r\n\r\n{}";
        m_Server.GetConnectionManager()->SendData(h, answer.data(), static_cast<int>(answer.size()));
        return true;
    }

    CWebServer m_Server;
    std::thread m_Thread;
    std::atomic<bool> m_bStop{false};
    int m_Port = 0;
    std::mutex m_Mutex;  // guards m_Calls and m_Refused
    std::vector<SidecarCall_t> m_Calls;
    std::string m_Refused;
};

#endif
