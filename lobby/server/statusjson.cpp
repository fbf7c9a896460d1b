/*
 * Renders the relay's figures as one JSON object ending in a newline. Each figure is loaded on its
 * own, so the object is not one consistent snapshot. Text and Escape quote strings, and a shards
 * list and a listeners list follow the scalar figures.
 */
#include "lobby/server/statusjson.h"

#include <cinttypes>
#include <cstdio>

#include "lobby/server/relaystats.h"
#include "lobby/server/version.h"

namespace {

std::string Number(int64_t value) {
    char text[32];
    // PRId64 gives the right format for int64_t on every platform, and 32 bytes hold any such
    // value.
    snprintf(text, sizeof text, "%" PRId64, value);
    return text;
}

std::string Text(const std::string& text) { return "\"" + CStatusJson::Escape(text) + "\""; }

std::string Listener(int port, const char* transport) {
    return "{\"port\":" + Number(port) + ",\"transport\":" + Text(transport) + "}";
}

}  // namespace

std::string CStatusJson::Escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::string CStatusJson::Render(const RelayStats_t& s, int64_t uptimeSeconds) {
    std::string out = "{\"version\":" + Text(NB_VERSION_TEXT);
    out += ",\"uptime_seconds\":" + Number(uptimeSeconds);
    out += std::string(",\"listening\":") + (s.listening.load(std::memory_order_relaxed) ? "true" : "false");
    out += std::string(",\"draining\":") + (s.draining.load(std::memory_order_relaxed) ? "true" : "false");
    out += ",\"clients_logged_in\":" + Number(RelayLoad(s.clientsLoggedIn));
    out += ",\"connections_open\":" + Number(RelayLoad(s.connectionsOpen));
    out += ",\"capacity_connections\":" + Number(RelayLoad(s.maxConnections));
    out += ",\"buffered_bytes\":" + Number(RelayLoad(s.bufferedBytes));
    out += ",\"max_memory\":" + Number(RelayLoad(s.maxMemory));
    out += ",\"keys\":" + Number(RelayLoad(s.keys));

    // A relay not started yet (or an embedded one) has no shard figures:
    // one shard holding every connection, as the reader expects a list.
    int shards = s.shards.load(std::memory_order_relaxed);
    out += ",\"shards\":[";
    // With no shard count stored, the list still has one row: shard 0 with every open connection.
    if (shards < 1) {
        out += "{\"shard\":0,\"connections\":" + Number(RelayLoad(s.connectionsOpen)) + "}";
    }
    // The loop stops at kMaxShards, the size of shardConnections, whatever count was stored.
    for (int i = 0; i < shards && i < RelayStats_t::kMaxShards; i++) {
        out += std::string(i > 0 ? "," : "") + "{\"shard\":" + Number(i) +
               ",\"connections\":" + Number(RelayLoad(s.shardConnections[i])) + "}";
    }

    // The WebSocket clients share the relay's ports: one row per transport
    // a client may use, so a router can tell which port speaks what.
    out += "],\"listeners\":[";
    std::string rows;
    auto add = [&rows](int port, const char* transport) {
        // A port of 0 means no such listener, so it gets no row; without a TLS port there is
        // neither a "tls" nor a "wss" row.
        if (port <= 0) return;
        rows += (rows.empty() ? "" : ",") + Listener(port, transport);
    };
    int port = s.port.load(std::memory_order_relaxed), tlsPort = s.tlsPort.load(std::memory_order_relaxed);
    bool ws = s.webSocket.load(std::memory_order_relaxed);
    add(port, "tcp");
    add(tlsPort, "tls");
    // The WebSocket rows repeat the plain and TLS ports, because those listeners also take
    // WebSocket clients when webSocket is set.
    if (ws) add(port, "ws");
    if (ws) add(tlsPort, "wss");
    add(s.udpPort.load(std::memory_order_relaxed), "udp");
    // Closes the listeners array and the object; rows is empty when no port is set, giving "[]".
    out += rows + "]}\n";
    return out;
}
