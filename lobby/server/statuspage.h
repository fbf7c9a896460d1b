// CStatusPage: the status server's "/" page. A summary of what happens now
// (version, uptime, listeners, clients against capacity, relayed bytes and
// packets per second, memory held against MaxMemory, paused clients, the
// drain), charts of the last hour drawn as inline SVG from the status
// history, and every figure of /metrics in a table. Nothing is loaded from
// elsewhere and nothing runs on the page: it works offline and under the
// Content-Security-Policy it is served with (kStatusPagePolicy).
//
// Pure rendering; any thread.
#ifndef NB_LOBBY_SERVER_STATUSPAGE_H
#define NB_LOBBY_SERVER_STATUSPAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "lobby/server/statushistory.h"

struct StatusFigure_t;

// What the summary shows beside the figures.
struct StatusPageFacts_t {
    uint64_t uptimeMs;      // the status server's uptime: the charts' "now"
    bool listening;         // the relay's port is open
    bool draining;
    int relayPort;          // 0: unknown
    int tlsPort;            // 0: no TLS listener
    int statusPort;
    bool statusTLS;         // the status port speaks HTTPS
    int64_t maxConnections; // the relay's capacity; 0: unknown
    int64_t maxMemory;      // "MaxMemory"; 0: unknown
};

class CStatusPage {
public:
    // The page; figures as CStatusServer::Collect gives them, now the
    // figures of this moment (CStatusHistory::Take).
    static std::string Render(const std::vector<StatusFigure_t>& figures, const CStatusHistory& history,
                              const StatusSample_t& now, const StatusPageFacts_t& facts);
    // The Content-Security-Policy the page is served with: nothing but its
    // own inline style, known by its hash.
    static const std::string& Policy();
    // & < > " ' as entities: safe in element text and quoted attributes.
    static std::string EscapeHtml(const std::string& text);
    // "512 B", "1.5 KiB", "3.0 GiB".
    static std::string Bytes(double bytes);
    // "12 s", "4 min 07 s", "2 h 05 min", "3 d 04 h".
    static std::string Duration(uint64_t seconds);
};

#endif
