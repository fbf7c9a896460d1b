/*
 * Holds the key table that feeds both the daemon's reads and the reference pages, together with
 * the lookups over it. Every read goes through ConfigValue. It finds the row by section and name,
 * asserts that the row exists, marks it in s_Read and returns the trimmed value from g_INI or from
 * a document passed in. ConfigKeyIsLive judges a row by the first three characters of its reload
 * text. ConfigProxyProtocol combines two key reads into a checked address list. The tables are
 * constant; only the read flags change, as relaxed atomics set by whichever thread reads a key.
 */
#include "lobby/server/configkeys.h"

#include <atomic>
#include <cstring>

#include "common/src/cbase.h"
#include "common/src/iniparser.h"
#include "common/src/network/addressranges.h"

namespace {

// Shared reload texts. kFiles describes what SIGHUP does with a file key, but it starts with "the"
// rather than "yes", so ConfigKeyIsLive reports its rows as not live, just like kRestart rows.
const char* const kRestart = "no: restart";
const char* const kFiles = "the files are read again; a new path needs a restart";
// Rows whose reload text starts with "yes" are applied at once (ConfigKeyIsLive).
const char* const kLive = "yes: applied at once";

}  // namespace

// The order here is the order of both references. Each renderer walks these entries and, for each
// one, emits every key row whose section string equals the name exactly. The texts are rendered as
// prose with backtick spans as literals. An unpaired backtick therefore sets everything after it
// as code.
const ConfigSection_t g_ConfigSections[] = {
    {"ProxyServer",
     "The relay: its listeners, how clients log in, and the bounds that keep one client from taking what others "
     "need. Numbers are whole decimal numbers; a number out of its range, or not a number, keeps the default, "
     "except for `Port`, `TLSPort`, the WebSocket keys and the ticket keys, whose mistakes stop the start-up."},
    {"Status",
     "The status server: Prometheus metrics on `/metrics`, a status page on `/`, `/healthz`, and with a `KeyToken` "
     "the key deposits and the drain of a lobby. Without the section, or with `Port` empty or 0, there is no "
     "status server. A mistake in `Port`, `KeyToken`, `TLSCert` or `TLSKey` stops the start-up; the other keys "
     "keep their default when out of range."},
    {"Agones",
     "The daemon as an Agones game server: it calls the SDK sidecar's REST gateway to say Ready once the relay "
     "listens, stay Healthy while it serves and Shutdown when it stops (a drain's end too), and can report its "
     "logged-in clients on a counter. Every call is made on a thread of its own: a sidecar that is absent or slow "
     "never slows relaying. A bad value logs one `Error: ...` line and ends the start-up with status 1."},
    {"Lobby",
     "Read only when the relay is embedded in a lobby host (a program that constructs the relay with its host "
     "object). The daemon itself never reads it."},
};
// Computed from the array size, so adding a section updates the count with no further edit.
const int g_ConfigSectionCount = sizeof g_ConfigSections / sizeof g_ConfigSections[0];

// Each row's section and name must match, case-sensitively, what callers pass to ConfigValue, or
// the lookup asserts. Rows of one section render in the order given here. A row whose section
// names no entry of g_ConfigSections can still be read but appears in neither reference. The
// reload text decides liveness by its first three characters: "yes: applied at once" is live,
// while "no: restart" is not. The default and range columns are text only; nothing in this file
// applies or checks them.
const ConfigKey_t g_ConfigKeys[] = {
    // ProxyServer: listeners.
    {"ProxyServer", "Port", "0", "0 to 65534",
     "The TCP port the relay listens on; 0 lets the system choose, and the log line `Proxy Server Port= N` names "
     "the port in use. A value that is not a port number logs `Error: ProxyServer Port \"...\" is not a port "
     "number`, and a port that cannot be opened logs `Error openning the port`; either ends the start-up with "
     "status 1. The sample configuration sets 27900.",
     kRestart},
    {"ProxyServer", "Address", "every address of both families", "an IPv4 or IPv6 literal",
     "The local address both relay listeners take. Absent: one dual-stack socket for every address (IPv4 alone "
     "on a host without IPv6), where IPv4 clients are named by their plain IPv4 text. `0.0.0.0` is every IPv4 "
     "address, `::1` this machine over IPv6. A host name fails like a port that cannot be opened.",
     kRestart},
    {"ProxyServer", "TLSPort", "none (no TLS listener)", "0 to 65534",
     "A second listener whose clients speak the same protocol inside TLS (1.2 or later); plain and TLS clients "
     "relay to each other. `TLSPort`, `TLSCert` and `TLSKey` go together: setting only some logs `Error: "
     "ProxyServer TLSPort, TLSCert and TLSKey go together: set all three or none` and ends the start-up. The log "
     "names the port with `Proxy Server TLS Port= N`.",
     kRestart},
    {"ProxyServer", "TLSCert", "none", "a PEM file",
     "The TLS listener's certificate chain, the server's own certificate first (certbot's `fullchain.pem`). A "
     "relative path is taken from the working directory. A file that cannot be loaded logs `Error: ProxyServer "
     "TLS: REASON` and ends the start-up.",
     kFiles},
    {"ProxyServer", "TLSKey", "none", "a PEM file",
     "The private key of `TLSCert` (certbot's `privkey.pem`); the daemon's user must be able to read it.", kFiles},
    // ProxyServer: behind a load balancer.
    {"ProxyServer", "ProxyProtocol", "0", "0 or 1",
     "1: the relay sits behind TCP load balancers (haproxy `send-proxy` or `send-proxy-v2`, nginx "
     "`proxy_protocol on`) at the addresses of `ProxyProtocolFrom`. Every connection to `Port` and `TLSPort` "
     "must then come from one of them and start with a PROXY protocol header, version 1 or 2, within 5 seconds "
     "(on `TLSPort` before the handshake). The header's client address stands for the client everywhere: the "
     "log, `MaxClientsPerAddress` and the status page; a LOCAL or UNKNOWN header (a balancer's health check) "
     "keeps the balancer's. A connection from another address, or with a missing, malformed, oversized or late "
     "header, is closed before the relay sees it, counted in `natbridge_proxy_protocol_refused_total` and logged "
     "one line per burst (`TCPIP: PROXY protocol: ... (from A)`).",
     kRestart},
    {"ProxyServer", "ProxyProtocolFrom", "none", "IPv4 and IPv6 addresses and CIDR ranges, blank- or comma-separated",
     "The load balancers' addresses (`10.0.0.5 10.0.1.0/24 2001:db8::/64`), required with `ProxyProtocol = 1`. "
     "A missing or bad value logs `Error: ProxyServer ProxyProtocolFrom ...` and ends the start-up with status 1.",
     kRestart},
    // ProxyServer: WebSocket.
    {"ProxyServer", "WebSocket", "0", "0 or 1",
     "1: `Port` also takes WebSocket clients (ws://) and `TLSPort` secure ones (wss://), told apart from relay "
     "clients by their first four bytes. Each packet travels as one binary message: a browser's `onmessage` sees "
     "one packet per event, and a message it sends holds one or more whole packets. WebSocket, TCP and TLS clients "
     "relay to each other under the same bounds. The log names the ports with `Proxy Server WebSocket on Port= N "
     "Path= /P` (and ` and TLS Port= M`). A value of any `WS` key that is not a whole number in its range logs "
     "`Error: ProxyServer KEY \"...\" is not a whole number from MIN to MAX` and ends the start-up with status 1.",
     kRestart},
    {"ProxyServer", "WSPath", "/", "a path starting with /",
     "The one request path upgraded to WebSocket (a query is ignored); any other gets 404. A value that is not a "
     "path (without blanks, `?` or `#`) ends the start-up.",
     kRestart},
    {"ProxyServer", "WSOrigins", "empty (any origin)", "space-separated scheme://host[:port]",
     "The browser origins allowed to connect; a request whose `Origin` is not listed gets 403. A request without "
     "`Origin` (not a browser) always passes; an empty list allows every origin.",
     kRestart},
    {"ProxyServer", "WSMaxMessage", "1048576", "12 to 1073741824 bytes",
     "The most payload one WebSocket message may carry; a larger one closes the connection with 1009. Messages "
     "stream through the relay: the bound is not memory held per client.",
     kRestart},
    {"ProxyServer", "WSPingInterval", "30", "0 to 86400 seconds; 0: off",
     "A WebSocket client the relay has sent nothing to for this long gets a ping, which keeps proxies and NATs "
     "on its path from timing the connection out.",
     kRestart},
    {"ProxyServer", "WSHandshakeTimeout", "10", "1 to 86400 seconds",
     "Seconds from the accept within which a WebSocket client must complete its opening handshake; one that has "
     "not is closed without an answer.",
     kRestart},
    // ProxyServer: logins.
    {"ProxyServer", "Registration", "1", "0 or 1",
     "1 lets clients register for a fresh user id. 0 closes registration: only clients with a key a lobby "
     "deposited may log in, and a registration gets no reply and logs `CProxyServer: Registration refused` "
     "(once a second per client).",
     "yes: applied at once; clients logged in keep their session"},
    {"ProxyServer", "LoginTimeout", "60", "0 to 2147483 seconds; 0: off",
     "Seconds a connection may stay neither registered nor authenticated; then it is disconnected with one line "
     "`CProxyServer: Login timeout, disconnecting connection N (address:port) after S s`. Echoes work meanwhile.",
     kLive},
    {"ProxyServer", "MaxAuthFailures", "5", "0 to 2147483647; 0: off",
     "Failed authentications (unknown id, wrong key, malformed packet) after which a connection is disconnected "
     "(`CProxyServer: N failed authentications, disconnecting ...`), so that a key cannot be searched for on one "
     "connection.",
     kLive},
    {"ProxyServer", "MaxKeys", "1000000", "1 to 9223372036854775807",
     "The most deposited keys the relay holds. A deposit over the status port that would pass it is refused "
     "whole (507, nothing stored); keys an embedding host sets directly are not capped.",
     "yes: applied to the next deposit; keys held stay"},
    {"ProxyServer", "KeyLifetime", "0", "0 to 2147483647 seconds; 0: until removed",
     "Seconds a deposited key stays valid, counted from its deposit (a new deposit for the same id starts it "
     "again). A key serves any number of logins until it expires or is removed; neither disconnects a client "
     "already logged in with it.",
     "yes: for keys deposited from then on; keys held keep their expiry"},
    {"ProxyServer", "TicketSecretFile", "none (no tickets)", "a file of one or two lines of 32 characters or more",
     "Signed tickets: a client logs in as user id U with a ticket `v1:S:E:MAC` a lobby signed with a secret of this "
     "file, without depositing anything: S is the scope (a decimal match id, or empty for none), E the expiry in "
     "Unix seconds, MAC the lowercase hex of HMAC-SHA256(secret, `natbridge-ticket-v1:U:S:E`). The first line "
     "signs and verifies, a second one only verifies, so that a secret can be rotated without a moment when "
     "tickets fail. A "
     "ticket serves any number of logins (reconnects) until it expires; a refused one is a failed authentication "
     "(`MaxAuthFailures`). The file must not be readable by every user. A file that is missing, unreadable, "
     "readable by every user, holds a line shorter than 32 characters or more than two lines logs `Error: "
     "ProxyServer TicketSecretFile PATH REASON` and ends the start-up with status 1; the log names it with `Proxy "
     "Server TicketSecretFile= PATH Secrets= N`.",
     "the file is read again (`Reloaded TicketSecretFile`); one that cannot be used logs a warning and keeps the "
     "secrets in use; a new path needs a restart"},
    {"ProxyServer", "TicketMaxLifetime", "86400", "1 to 2147483647 seconds",
     "A ticket whose expiry lies further ahead than this (plus `TicketSkew`) is refused, so that a leaked ticket "
     "cannot serve for long. A value out of range ends the start-up like a WebSocket key's.",
     kRestart},
    {"ProxyServer", "TicketSkew", "30", "0 to 86400 seconds",
     "How far the lobby's clock may be from the relay's: a ticket is taken until its expiry plus this many seconds. "
     "A value out of range ends the start-up like a WebSocket key's.",
     kRestart},
    // ProxyServer: time.
    {"ProxyServer", "PacketTimeout", "60", "0 to 2147483 seconds; 0: off",
     "Seconds a buffered incomplete packet may take to complete; then the connection is disconnected with one "
     "line `CProxyServer: Packet timeout, disconnecting ...`.",
     kLive},
    {"ProxyServer", "IdleTimeout", "0", "0 to 2147483 seconds; 0: off",
     "Seconds a logged-in client may send nothing before it is disconnected (`CProxyServer: Idle timeout, "
     "disconnecting ...`). An echo packet is a cheap keep-alive; a client the relay has paused is not idle. The "
     "sample configuration sets 600.",
     "yes: applied at once, also to clients already idle"},
    {"ProxyServer", "DrainTimeout", "600", "0 to 2147483 seconds; 0: no limit",
     "Seconds a drain (`POST /drain` on the status port) waits for the logged-in clients to leave before the "
     "daemon stops anyway, disconnecting those left (`CProxyServer: Drain timeout after S s, N clients still "
     "logged in`).",
     "yes: applied at once, also to a drain under way"},
    {"ProxyServer", "Threads", "0", "0 to 256; 0: one per CPU",
     "Shards of the relay, each a thread with its own listening sockets on the port (the kernel spreads new "
     "connections over them) and the clients it accepted. 0 runs one per CPU the process may run on (its affinity "
     "mask); the start-up line `Proxy Server Threads= N` names the count when above 1. Packets between clients of "
     "two shards pass through a queue between the two. A client logging in with a scoped key moves at once to its "
     "match's shard, so that a match's traffic stays on one thread; registered clients and unscoped keys stay where "
     "they were accepted. An embedding host runs one unless it asks for more.",
     kRestart},
    // ProxyServer: bounds.
    {"ProxyServer", "MaxConnections", "the open files limit less a reserve", "2 to what the open files limit allows",
     "Client connections the relay holds at once, plain and TLS together; more are closed at once with one line "
     "`Max connections exceeded (N connections)` per second. The default is what the open files limit (raised at "
     "start to its hard limit) leaves after the status server's connections and the daemon's own files; the start-up "
     "line `Proxy Server MaxConnections= N` names it. A larger value is lowered to it with one warning line. An "
     "embedding host that states no budget gets 4096.",
     kRestart},
    {"ProxyServer", "MaxClientsPerAddress", "0", "0 to 2147483647; 0: no limit",
     "Connections one peer address may hold; an IPv6 peer counts by its /64 network. More are closed as soon as "
     "they are announced, with one line `CProxyServer: Refusing connections from A beyond MaxClientsPerAddress N` "
     "per burst.",
     "yes: applied to new connections; nobody connected is dropped"},
    {"ProxyServer", "MaxClientRate", "0", "0 to 1099511627776 bytes per second; 0: no limit",
     "Bytes per second one client may send through the relay, with a token bucket of `MaxClientBurst` bytes. A "
     "client over its rate is paused: the relay stops reading it until the time passed has paid for what it "
     "sent, so TCP slows it down; its data is delayed, never dropped. The sample configuration sets 1048576.",
     "yes: applied at once; a lowered rate slows running clients at once"},
    {"ProxyServer", "MaxClientBurst", "0", "0 to 1099511627776 bytes; 0: one second of MaxClientRate",
     "The token bucket of `MaxClientRate`: how much a client may send at once. A burst of four times `MaxQueue` "
     "or more can fill a destination's queue to its hard bound at once, which start-up warns about.",
     kLive},
    {"ProxyServer", "MaxTotalRate", "0", "0 to 1099511627776 bytes per second; 0: no limit",
     "Bytes per second all clients together may send through the relay: set it a little below the machine's "
     "link. When they want more, each is held to a fair share: a client sending less than an equal share keeps its "
     "rate, and what it leaves is divided equally among the others. Shares are worked out five times a second "
     "from what each client sent; a client over its share is paused like one over `MaxClientRate`, never dropped. "
     "Over any five seconds the relay takes at most five times the cap plus one second's worth. "
     "`natbridge_total_rate_limited` is 1 while the cap holds clients back, and its pauses count as "
     "`natbridge_pauses_total{cause=\"total_rate\"}`.",
     kLive},
    {"ProxyServer", "MaxQueue", "4194304", "1 to 2147483647 bytes",
     "The level one client's send queue must keep falling back to. A client whose queue stays above it for "
     "`MaxQueueGrace`, whose socket takes no byte for `MaxQueueGrace` while data waits, or whose queue would pass "
     "four times `MaxQueue`, is disconnected (`CProxyServer: Send queue overflow for N`); its senders are not "
     "affected.",
     kLive},
    {"ProxyServer", "MaxQueueGrace", "2000", "0 to 2147483647 milliseconds",
     "How long a send queue may stay above `MaxQueue`, and how long a socket may take no byte while data waits "
     "for it.",
     kLive},
    {"ProxyServer", "MaxMemory", "1073741824", "1 to 9223372036854775807 bytes",
     "The memory that buffered input, send queues and TLS sessions hold (their blocks, not only the bytes in "
     "them), over all connections; a client with no incomplete packet holds no input block. While the "
     "total is above it the relay stops reading each client whose bytes stay in memory, until the total falls "
     "again; nobody is dropped for the budget itself.",
     kLive},
    // Status.
    {"Status", "Port", "none (no status server)", "1 to 65534; empty or 0: no status server",
     "The TCP port of the status pages; `Status Server Port= N Address= A` names it. A value that is not a port "
     "number logs `Error: Status Port \"...\" is not a port number`, a port that cannot be opened `Error: Status "
     "server cannot listen on ADDRESS port N`; either ends the start-up with status 1.",
     kRestart},
    {"Status", "Address", "127.0.0.1", "an IPv4 or IPv6 literal",
     "The local address of the status port; by default only this machine may ask. `0.0.0.0` is every IPv4 "
     "address and `::` every address of both families: the pages have no password, so put a firewall in front "
     "then.",
     kRestart},
    {"Status", "KeyToken", "none (no key deposits, no drain)", "at least 16 characters",
     "With it the status port also takes key deposits (`/keys`) and the drain (`/drain`) from requests carrying "
     "`Authorization: Bearer <KeyToken>`. A shorter token logs `Error: Status KeyToken has N characters, at "
     "least 16 are needed` and ends the start-up. Without `TLSCert` and `TLSKey` the token crosses the network "
     "in clear text.",
     "yes: applied to the next request"},
    {"Status", "TLSCert", "none (plain HTTP)", "a PEM file",
     "With `TLSKey`, the status port speaks HTTPS only. One without the other logs `Error: Status TLSCert is set "
     "without TLSKey` (or the reverse) and ends the start-up.",
     kFiles},
    {"Status", "TLSKey", "none", "a PEM file", "The private key of the status port's `TLSCert`.", kFiles},
    {"Status", "MaxConnections", "64", "2 to 999999999",
     "Connections the status port holds at once, at most 16 from one address; the relay's connections are "
     "counted apart.",
     kRestart},
    {"Status", "HeaderTimeout", "20", "0 to 999999 seconds; 0: off",
     "Seconds a request head may take to arrive. Request bodies (key batches) may be up to 4 MiB.", kRestart},
    {"Status", "ProxyProtocol", "0", "0 or 1",
     "1: the status port sits behind TCP load balancers at the addresses of `ProxyProtocolFrom`, as "
     "`ProxyServer`'s key of that name describes; the header's client address is what the cap per address sees.",
     kRestart},
    {"Status", "ProxyProtocolFrom", "none", "IPv4 and IPv6 addresses and CIDR ranges, blank- or comma-separated",
     "The load balancers' addresses, required with `ProxyProtocol = 1`; a missing or bad value logs `Error: "
     "Status ProxyProtocolFrom ...` and ends the start-up with status 1.",
     kRestart},
    // Agones.
    {"Agones", "Enabled", "0", "0 or 1",
     "1 talks to the Agones SDK sidecar: `POST /ready` once the relay listens, `POST /health` every "
     "`HealthInterval` while it serves, `POST /shutdown` when the daemon stops after SIGTERM or a drain (waiting 2 s "
     "at most for the answer). A sidecar that starts after the daemon is tried again every 2 s; "
     "`Agones: the SDK at ... cannot be reached` is logged at most once a minute meanwhile, `Agones: the SDK at ... "
     "answers` once it does.",
     kRestart},
    {"Agones", "SDKAddress", "http://localhost:$AGONES_SDK_HTTP_PORT (9358 when unset)", "http://host:port",
     "The sidecar's REST gateway. `localhost` is tried as 127.0.0.1, then as ::1.", kRestart},
    {"Agones", "HealthInterval", "5", "1 to 86400 seconds",
     "Seconds between health calls; keep it below the GameServer's `health.periodSeconds`. A drain does not stop "
     "them: the clients still on the relay keep playing until it ends.",
     kRestart},
    {"Agones", "PlayersCounter", "none (no counter calls)", "a counter name: letters, digits, ., _ and -",
     "A counter of the GameServer that holds the logged-in clients: `PATCH /v1beta1/counters/NAME` with "
     "`{\"count\": \"N\"}` when the number changed, at most once a second, and `{\"capacity\": \"M\"}` "
     "(`MaxConnections`) once at start.",
     kRestart},
    // Lobby.
    {"Lobby", "PortBase", "none (the system chooses)", "1 to 65534",
     "The first port an embedded relay tries; it takes the first free one of the next 1000.", kRestart},
};
// Derived from the array size like g_ConfigSectionCount. s_Read below is sized by the same
// expression, so there is exactly one read flag per row.
const int g_ConfigKeyCount = sizeof g_ConfigKeys / sizeof g_ConfigKeys[0];

namespace {

// One read flag per key row, indexed like g_ConfigKeys. Static storage starts every flag at false.
// ConfigValue sets a flag and nothing clears it, so a flag only goes from false to true. Loads and
// stores are relaxed: each flag is read on its own and orders no other memory.
std::atomic<bool> s_Read[sizeof g_ConfigKeys / sizeof g_ConfigKeys[0]];

}  // namespace

// Scans the rows linearly in table order, comparing section and then name with strcmp, so matching
// is exact and case-sensitive. The section is needed because names repeat; for example, both
// ProxyServer and Status have a Port row. If a pair were duplicated, the first row would win. An
// unknown pair gives -1, which callers must check before indexing.
int FindConfigKey(const char* section, const char* key) {
    for (int i = 0; i < g_ConfigKeyCount; i++) {
        if (strcmp(g_ConfigKeys[i].section, section) == 0 && strcmp(g_ConfigKeys[i].name, key) == 0) return i;
    }
    return -1;
}

// Reads the process-wide g_INI. The overload below does the work, so both forms mark the row as
// read.
CString ConfigValue(const char* section, const char* key) { return ConfigValue(g_INI, section, key); }

CString ConfigValue(const IniDocument_t& doc, const char* section, const char* key) {
    // The row is looked up before the document is consulted. Asking for a key without a row
    // therefore trips the assertion even when the file holds that key.
    int row = FindConfigKey(section, key);
    OS_ASSERTMSG(row >= 0, "Reason: configuration key %s/%s has no row in the key table", section, key);
    // The flag is set whether or not the file holds the key. ConfigKeyWasRead therefore reports
    // which keys the code asked for, not which keys were set.
    s_Read[row].store(true, std::memory_order_relaxed);
    // Surrounding blanks are stripped so callers can compare exact strings. For example, a line
    // "ProxyProtocol =  1 " yields "1".
    return CINIParser::StripWhiteSpace(doc.Get(section).Get(key));
}

// Bounds-checked, so -1 from FindConfigKey or any index out of range gives false. Only a reload
// text whose first three characters are "yes" counts. kLive and "yes: applied to the next deposit;
// keys held stay" are live. kRestart, kFiles and the TicketSecretFile text, which starts "the
// file", are not.
bool ConfigKeyIsLive(int i) {
    return i >= 0 && i < g_ConfigKeyCount && strncmp(g_ConfigKeys[i].reload, "yes", 3) == 0;
}

// Uses the same bounds check as ConfigKeyIsLive. Once ConfigValue has touched a row, its flag
// stays true for the rest of the process.
bool ConfigKeyWasRead(int i) { return i >= 0 && i < g_ConfigKeyCount && s_Read[i].load(std::memory_order_relaxed); }

// pFrom must point to a list. The list is reset to a default-constructed value first, so when the
// protocol is off the caller gets an empty list, whatever it passed in.
bool ConfigProxyProtocol(const char* section, CAddressRanges* pFrom) {
    *pFrom = CAddressRanges();
    // Both keys are read before any early return, so both rows are marked as read even when the
    // protocol is off.
    CString on = ConfigValue(section, "ProxyProtocol");
    CString from = ConfigValue(section, "ProxyProtocolFrom");
    // Absent, empty and "0" all mean off and return true with an empty list. A ProxyProtocolFrom
    // value set while the protocol is off is neither checked nor used.
    if (on.Length() == 0 || on == CString("0")) return true;
    // After trimming, only the exact text "1" turns the protocol on. Values such as "yes", "01" or
    // "true" log the error line and return false.
    if (on != CString("1")) {
        Log_PrintAll("Error: %s ProxyProtocol \"%s\" is not 0 or 1", section, on.Ptr());
        return false;
    }
    // An empty ProxyProtocolFrom with the protocol on is an error; nothing here supplies a default
    // list.
    if (from.Length() == 0) {
        Log_PrintAll("Error: %s ProxyProtocolFrom is required with ProxyProtocol = 1: the load balancers' addresses",
                     section);
        return false;
    }
    std::string why;
    // Parse fills *pFrom directly and reports its reason in why. That reason is logged after the
    // section name, as "Error: Status ProxyProtocolFrom: " followed by the reason.
    if (!pFrom->Parse(from.Ptr(), &why)) {
        Log_PrintAll("Error: %s ProxyProtocolFrom: %s", section, why.c_str());
        return false;
    }
    // Reaching this point means the protocol is on and the list parsed; *pFrom holds the ranges
    // for the caller.
    return true;
}
