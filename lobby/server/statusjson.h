// CStatusJson: the status server's "/status.json", one JSON object with what
// an allocator needs to pick the least loaded relay and to route clients to
// it: version, uptime, whether it drains, clients and connections against
// capacity, memory held against MaxMemory, keys, the clients of each shard
// and the listeners with their transports.
//
// Pure rendering of figures read on their own (relaxed), like /metrics; any
// thread.
#ifndef NB_LOBBY_SERVER_STATUSJSON_H
#define NB_LOBBY_SERVER_STATUSJSON_H

#include <cstdint>
#include <string>

struct RelayStats_t;

class CStatusJson {
public:
    // The object of this moment, one line ending in "\n".
    static std::string Render(const RelayStats_t& stats, int64_t uptimeSeconds);
    // text as the inside of a JSON string: the quote, the backslash and
    // every control character escaped; bytes from 0x80 up are taken as
    // ISO-8859-1 (the character set of CString) and written as \u00XX, so
    // the result is plain ASCII whatever the input.
    static std::string Escape(const std::string& text);
};

#endif
