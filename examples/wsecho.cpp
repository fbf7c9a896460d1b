// wsecho [PORT] [MAX_MESSAGE]: a WebSocket echo server on the framework's
// web server. Every message to "/" (any path would do: "/" is the one
// registered) comes back as it came, text as text and binary as binary; a
// close is answered with the same code. Messages up to MAX_MESSAGE bytes
// (16 MiB by default: the largest a conformance suite's fuzzing client
// sends); pings every 30 s. Listens on PORT (0 or none: the system
// chooses; the line "port N" names it) until SIGINT, then exits with 0.
#include <cstdio>
#include <cstdlib>

#include "common/src/cbase.h"
#include "common/src/datatypes/ithreadable.h"
#include "common/src/network/webserver.h"
#include "common/src/osutils.h"

// Owns the web server and echoes what its endpoint receives; its own thread
// pumps the server, so every callback runs there.
class CWsEcho : public IThreadable, public IWebServerCallback, public IWebSocketCallback {
public:
    CWsEcho() : m_bStarted(false) {}
    ~CWsEcho() override {
        if (IsThreadPresent()) EndThread();
        if (m_bStarted) m_Server.Shutdown();
    }

    // The port in use, 0 when it cannot be opened.
    int Start(int port, int maxMessage) {
        WebSocketOptions_t options;
        options.maxMessage = maxMessage;
        options.pingSeconds = 30;
        m_Server.AddWebSocket("/", this, options);
        int used = m_Server.Init(this, port, "");
        m_bStarted = used != 0;
        if (m_bStarted) StartThread(OS_THREAD_PRIORITY_NORMAL);
        return used;
    }

    void ThreadEntry(CSignal& signal) override {
        while (!signal.CheckSignal()) m_Server.Dispatch(100);
    }

    // No pages: only the endpoint answers.
    int WebRequest(const CString&, const CAssocArray<CString, CString>&,
                   const CAssocArray<CString, CString>&) override {
        return WEB_NOT_FOUND;
    }

    // Any client is welcome; no subprotocol is spoken.
    bool WsOpen(HConnection, const CString&, const HttpHeader_t&, const CVector<CString>&, CString*) override {
        return true;
    }
    void WsMessage(HConnection h, const char* data, int length, bool text) override {
        // A client that does not read its echoes is held back by the server;
        // past the send bound the echo is dropped.
        m_Server.SendWebSocket(h, data, length, text);
    }
    void WsClosed(HConnection, int, const CString&) override {}

private:
    CWebServer m_Server;
    bool m_bStarted;
};

int main(int argc, char** argv) {
    int port = argc > 1 ? atoi(argv[1]) : 0;
    int maxMessage = argc > 2 ? atoi(argv[2]) : 16 << 20;
    if (maxMessage <= 0) maxMessage = 16 << 20;
    Log_Init(nullptr, true, nullptr);
    OS_Init(nullptr);
    CWsEcho* pEcho = new CWsEcho();
    int used = pEcho->Start(port, maxMessage);
    if (used == 0) {
        Log_PrintAll("wsecho: cannot listen on port %d", port);
        delete pEcho;
        OS_DeInit();
        return 1;
    }
    printf("port %d\n", used);
    fflush(stdout);
    OS_WaitForTerm();
    pEcho->EndThread();
    delete pEcho;
    OS_DeInit();
    Log_PrintAll("wsecho: stopped");
    return 0;
}
