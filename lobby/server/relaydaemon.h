// CRelayDaemon: the relay daemon as one object. Start prepares the log
// directory and rotates the logs, starts logging and the OS layer, loads
// "natbridged.ini" into g_INI, then starts the relay and, when "Status" is
// configured, the status server, and with "Agones" enabled the calls to its
// SDK sidecar (agones.h); Wait serves until SIGINT or SIGTERM (or the end of
// a drain), reloading the configuration and the TLS certificates on SIGHUP;
// Stop tears it all down in reverse order.
//
// Owns the relay and the status server between Start and Stop; takes over
// the process-wide log (Log_Init, once per process) and the OS layer
// (OS_Init, then OS_DeInit on the way down). Every method runs on the
// owning (main) thread. The crash handlers are the process's business:
// OS_InstallCrashHandlers, before Start.
#ifndef NB_LOBBY_SERVER_RELAYDAEMON_H
#define NB_LOBBY_SERVER_RELAYDAEMON_H

#include "common/src/datatypes/string.h"

class CAgones;
class CProxyServer;
class CStatusServer;

class CRelayDaemon {
public:
    // directory holds "natbridged.ini" and "logs"; "" is the current
    // directory, the daemon's own case. Builds nothing.
    explicit CRelayDaemon(const CString& directory = "");
    // Stops the daemon if it runs.
    ~CRelayDaemon();
    CRelayDaemon(const CRelayDaemon&) = delete;
    CRelayDaemon& operator=(const CRelayDaemon&) = delete;

    // The whole start-up; true when the relay (and the status server, if
    // configured) serve. False when "logs" cannot be made (nothing logged),
    // or with the reason logged when the configuration cannot be read or a
    // server cannot start: everything begun is undone then (the OS layer
    // de-initialised) and Stop has nothing to do. Once per object.
    bool Start();
    // Blocks in OS_WaitForTerm until SIGINT or SIGTERM, or until a drain
    // the relay was asked for is over; meanwhile logs the children the
    // SIGCHLD handler reaped and reloads on SIGHUP (caught from a
    // successful Start on). After a successful Start.
    void Wait();
    // SIGHUP: reads "natbridged.ini" again into a document of its own and
    // checks every key applied at once as start-up reads it, but strictly:
    // a file that cannot be read, or a value start-up would have replaced by
    // its default, changes nothing and logs one line "Warning: natbridged.ini
    // not reloaded: REASON; nothing changed" (false). Otherwise each changed
    // key is logged once: applied at once ("Reloaded KEY: OLD -> NEW",
    // "(default D)" for an absent side; a token without its values), or
    // "Warning: KEY changed; it takes effect at the next start" and kept;
    // the relay and the status server take the new values
    // (CProxyServer::Reconfigure), the certificates are read again
    // (ReloadTLS), and "Reloaded natbridged.ini: N changed, M wait for a
    // restart" closes the reload, also one that changed nothing. No connection is
    // dropped. False also when a certificate failed to load. While running,
    // on the owning thread.
    bool Reload();
    // Reads the TLS certificate files of the relay and of the status server
    // again: new connections get the new certificates, open ones keep
    // theirs; a file that cannot be loaded leaves the old certificate (one
    // line logged each way). True when nothing failed. While running, on
    // the owning thread (Wait's hook calls it for SIGHUP).
    bool ReloadTLS();
    // Stops the status server, then the relay, tells an Agones sidecar the
    // server shuts down (2 s at most), de-initialises the OS layer and logs
    // "Server shutdown.". Does nothing unless Start succeeded and
    // Stop has not run since.
    void Stop();

    bool IsRunning() const { return m_bRunning; }
    // The ports in use while running, else 0 (status: 0 without one).
    int GetRelayPort() const;
    int GetTLSPort() const;  // the relay's TLS port; 0 without one
    int GetStatusPort() const;

private:
    // name inside m_Directory.
    CString Path(const CString& name) const;
    // "(5)" is discarded and "(4)".."(0)" become "(5)".."(1)"; missing
    // generations are skipped.
    void RotateLogs();
    // The one tear-down path: whatever is up goes, in reverse order.
    void Release();

    CString m_Directory;       // "" or a path without the trailing slash
    CProxyServer* m_pRelay;    // owned; between Start and Stop
    CStatusServer* m_pStatus;  // owned; started, between Start and Stop; null without "Status"
    CAgones* m_pAgones;        // owned; started, between Start and Stop; null unless "Agones" is enabled
    bool m_bOSReady;           // OS_Init done here, OS_DeInit due
    bool m_bStarted;           // Start was called
    bool m_bRunning;           // Start succeeded and Stop has not run
};

#endif
