#include "lobby/server/relaydaemon.h"

#include <cstring>

#include "common/src/cbase.h"
#include "common/src/iniparser.h"
#include "common/src/osutils.h"
#include "lobby/server/agones.h"
#include "lobby/server/configkeys.h"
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
    if (OS_TakeReloadRequest() && s_pWaitingDaemon) s_pWaitingDaemon->Reload();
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

namespace {

// How log lines name a key: the relay's by their name alone, the others
// with their section ("Status KeyToken").
CString KeyName(const ConfigKey_t& key) {
    return strcmp(key.section, "ProxyServer") == 0 ? CString(key.name) : Sprintf("%s %s", key.section, key.name);
}

// A value as the reload line shows it: as written, or the default when the
// key is absent (or empty, which reads the same).
CString Shown(const ConfigKey_t& key, const CString& value) {
    return value.Length() ? value : Sprintf("(default %s)", key.defaultValue);
}

}  // namespace

bool CRelayDaemon::Reload() {
    OS_ASSERTMSG(m_bRunning, "Reason: %s", "relay daemon reloaded without a successful start");
    // Read and checked whole before anything changes: a typo must not leave
    // the relay half reconfigured.
    IniDocument_t fresh;
    if (!CINIParser::Read(Path(kConfigFile), fresh, true)) {
        Log_PrintAll("Warning: natbridged.ini not reloaded: the file cannot be read; nothing changed");
        return false;
    }
    CString bad;
    ProxyLimits_t limits = CProxyServer::ReadLimits(fresh, &bad);
    int drainTimeoutMs = CProxyServer::ReadDrainTimeout(fresh, &bad);
    CString token = ConfigValue(fresh, "Status", "KeyToken");
    if (!bad.Length() && token.Length() > 0 && token.Length() < kStatusMinKeyToken) {
        bad = Sprintf("Status KeyToken has %d characters, at least %d are needed", token.Length(), kStatusMinKeyToken);
    }
    if (bad.Length()) {
        Log_PrintAll("Warning: natbridged.ini not reloaded: %s; nothing changed", bad.Ptr());
        return false;
    }

    // Every key the daemon reads, against the values running now: g_INI
    // takes in the keys applied at once and keeps the others, so a key
    // waiting for a restart is named again by each reload until then.
    int applied = 0, waiting = 0;
    for (int i = 0; i < g_ConfigKeyCount; i++) {
        const ConfigKey_t& key = g_ConfigKeys[i];
        if (strcmp(key.section, "Lobby") == 0) continue;  // an embedding host's, never the daemon's
        CString before = ConfigValue(key.section, key.name), after = ConfigValue(fresh, key.section, key.name);
        if (before == after) continue;
        if (!ConfigKeyIsLive(i)) {
            Log_PrintAll("Warning: %s changed; it takes effect at the next start", KeyName(key).Ptr());
            waiting++;
            continue;
        }
        // A secret stays out of the log.
        if (strcmp(key.name, "KeyToken") == 0) {
            Log_PrintAll("Reloaded %s", KeyName(key).Ptr());
        } else {
            Log_PrintAll("Reloaded %s: %s -> %s", KeyName(key).Ptr(), Shown(key, before).Ptr(),
                         Shown(key, after).Ptr());
        }
        g_INI[key.section][key.name] = after;
        applied++;
    }
    m_pRelay->Reconfigure(limits, drainTimeoutMs);
    if (m_pStatus) m_pStatus->SetKeyToken(token.Ptr());
    // Signed tickets: the relay reads the secret file it started with
    // again (a new path waits for a restart, warned about above) and logs
    // "Reloaded TicketSecretFile", or a warning with the old secrets kept.
    bool tickets = m_pRelay->ReloadTickets();
    // The certificates as before, each file logging its own line.
    bool certificates = ReloadTLS();
    // Always: an operator who reloaded sees that it happened.
    Log_PrintAll("Reloaded natbridged.ini: %d changed, %d wait for a restart", applied, waiting);
    return certificates && tickets;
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
