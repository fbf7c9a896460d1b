#include "lobby/server/relaydaemon.h"

#include "common/src/cbase.h"
#include "common/src/iniparser.h"
#include "common/src/osutils.h"
#include "lobby/server/agones.h"
#include "lobby/server/proxyserver.h"
#include "lobby/server/statusserver.h"

namespace {

const char* const kConfigFile = "natbridged.ini";
const char* const kLogsDir = "logs";
const char* const kLogPattern = "logs/natbridge(%d).txt";
const int kLogGenerations = 5;  // previous runs kept, (1) the latest
// One descriptor per client: a shell's default soft limit of 1024 would cap
// the relay at about a thousand clients. The soft limit is raised to the hard
// one, up to this.
const int kOpenFilesWanted = 1048576;
// Descriptors beside the connections: log files, listening sockets, the
// pollers' own, a child's pipe.
const int kOpenFilesSpare = 64;

// The daemon in Wait and its relay, for the hook below (a plain function);
// only the waiting thread touches them.
CRelayDaemon* s_pWaitingDaemon = nullptr;
CProxyServer* s_pWaitingRelay = nullptr;

// The waiting thread, inside OS_WaitForTerm: the lines the SIGCHLD handler
// left, a SIGHUP's reload, and the end of a drain (the relay wakes us for
// it), which stops the daemon as SIGTERM would.
void ServiceWake() {
    int pid;
    while (OS_TakePostedValue(&pid)) Log_PrintAll("Child pid %d exited.\n", pid);
    if (OS_TakeReloadRequest() && s_pWaitingDaemon) s_pWaitingDaemon->ReloadTLS();
    if (s_pWaitingRelay && s_pWaitingRelay->Drained()) OS_RequestTerm();
}

}  // namespace

CRelayDaemon::CRelayDaemon(const CString& directory)
    : m_Directory(directory),
      m_pRelay(nullptr),
      m_pStatus(nullptr),
      m_pAgones(nullptr),
      m_bOSReady(false),
      m_bStarted(false),
      m_bRunning(false) {}

CRelayDaemon::~CRelayDaemon() { Stop(); }

CString CRelayDaemon::Path(const CString& name) const {
    return m_Directory.Length() == 0 ? name : m_Directory + "/" + name;
}

void CRelayDaemon::RotateLogs() {
    for (int generation = kLogGenerations; generation >= 0; generation--) {
        CString current = Path(Sprintf(kLogPattern, generation));
        if (generation == kLogGenerations) {
            OS_DeleteFile(current);
        } else {
            OS_MoveFile(current, Path(Sprintf(kLogPattern, generation + 1)));
        }
    }
}

bool CRelayDaemon::Start() {
    OS_ASSERTMSG(!m_bStarted, "Reason: %s", "relay daemon started twice");
    m_bStarted = true;
    CString logs = Path(kLogsDir);
    if (!OS_DirExists(logs) && !OS_CreateDirectory(logs)) return false;
    RotateLogs();
    Log_Init(Path(Sprintf(kLogPattern, 0)), true, nullptr);

    int openFiles = OS_RaiseOpenFilesLimit(kOpenFilesWanted);
    OS_Init(nullptr);
    m_bOSReady = true;
    Log_PrintAll("Server  started. PID=%d %s", OS_CurrentProcessID(), OS_GetLoadAvg().Ptr());
    Log_PrintAll("Debug info is OFF.");

    if (!CINIParser::Read(Path(kConfigFile), g_INI, true)) {
        Log_PrintAll("Error: Unable to load natbridged.ini.");
        Release();
        return false;
    }

    // A mistake in "Agones" stops the start before a port is opened.
    AgonesConfig_t agones;
    if (!CAgones::ReadConfig(&agones)) {
        Release();
        return false;
    }

    // Built first, then started: its threads only ever see a whole relay.
    // Its connections get what the open files limit leaves after the status
    // server's and the daemon's own descriptors.
    m_pRelay = new CProxyServer(nullptr);
    int statusConnections = CStatusServer::IsConfigured() ? CStatusServer::ConfiguredMaxConnections() : 0;
    m_pRelay->SetConnectionBudget(openFiles - statusConnections - kOpenFilesSpare);
    if (!m_pRelay->Start()) {
        // The reason is logged; a port in use or a typo is no programming error.
        Release();
        return false;
    }

    // Only with a "Status" section: without one, start-up is the relay alone.
    if (CStatusServer::IsConfigured()) {
        CStatusServer* pStatus = new CStatusServer(m_pRelay->GetStats(), m_pRelay);
        if (!pStatus->Start()) {
            delete pStatus;
            Release();
            return false;
        }
        m_pStatus = pStatus;
    }
    // The relay listens: the sidecar may hear Ready.
    if (agones.enabled) {
        m_pAgones = new CAgones(m_pRelay->GetStats());
        m_pAgones->Configure(agones);
        m_pAgones->Start();
    }

    // From here on SIGHUP reloads the certificates instead of ending the
    // process; one that comes before Wait is served when the wait begins.
    OS_CatchReloadSignal();
    m_bRunning = true;
    return true;
}

void CRelayDaemon::Wait() {
    OS_ASSERTMSG(m_bRunning, "Reason: %s", "relay daemon waited on without a successful start");
    s_pWaitingDaemon = this;
    s_pWaitingRelay = m_pRelay;
    OS_SetTermWaitHook(ServiceWake);
    OS_WaitForTerm();
    OS_SetTermWaitHook(nullptr);
    s_pWaitingRelay = nullptr;
    s_pWaitingDaemon = nullptr;
}

bool CRelayDaemon::ReloadTLS() {
    OS_ASSERTMSG(m_bRunning, "Reason: %s", "relay daemon reloaded without a successful start");
    bool ok = m_pRelay->ReloadTLS();
    // Each logs its own line; one failing does not keep the other's back.
    if (m_pStatus && !m_pStatus->ReloadTLS()) ok = false;
    return ok;
}

void CRelayDaemon::Stop() {
    if (!m_bRunning) return;
    m_bRunning = false;
    Release();
    Log_PrintAll("Server shutdown.");
}

void CRelayDaemon::Release() {
    // The status thread reads the relay's figures: it goes first.
    if (m_pStatus) {
        m_pStatus->Stop();
        delete m_pStatus;
        m_pStatus = nullptr;
    }
    // Its thread reads the relay's figures too.
    if (m_pAgones) m_pAgones->Stop();
    if (m_pRelay) {
        // A relay whose Start failed has no thread to end.
        if (m_pRelay->IsThreadPresent()) m_pRelay->EndThread();
        delete m_pRelay;
        m_pRelay = nullptr;
    }
    // SIGTERM, SIGINT or the end of a drain: the relay has stopped, and the
    // game server's pod may go.
    if (m_pAgones) {
        m_pAgones->Shutdown();
        delete m_pAgones;
        m_pAgones = nullptr;
    }
    if (m_bOSReady) {
        OS_DeInit();
        m_bOSReady = false;
    }
}

int CRelayDaemon::GetRelayPort() const { return m_bRunning ? m_pRelay->GetPort() : 0; }

int CRelayDaemon::GetTLSPort() const { return m_bRunning ? m_pRelay->GetTLSPort() : 0; }

int CRelayDaemon::GetStatusPort() const { return m_bRunning && m_pStatus ? m_pStatus->GetPort() : 0; }
