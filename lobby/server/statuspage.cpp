/*
 * Builds the status page as one HTML string: a head with the inline style, a row of summary tiles,
 * five SVG charts of the last hour, and a table of every figure. Render takes the tiles from the
 * facts, the current sample and the history's rates. Points turns each series into (ms, value)
 * pairs, and Chart draws them against an axis top rounded by Ceiling. Number, Grouped, Fixed,
 * PerSecond, Bytes and Duration format the numbers, and EscapeHtml guards the text that lands in
 * elements or attributes. Policy hashes the same kStyle bytes that Render inlines, so the
 * Content-Security-Policy admits exactly that style.
 */
#include "lobby/server/statuspage.h"

#include <openssl/evp.h>

#include <cinttypes>
#include <cstdio>

#include "lobby/server/statusserver.h"
#include "lobby/server/version.h"

namespace {

// Render inlines this text and Policy hashes it, so both read this one constant; any other style
// or script added to the page would fall outside the policy.
const char* const kStyle =
    "body{font-family:system-ui,sans-serif;margin:1.5em;color:#1a202c;background:#fff}"
    "h1{font-size:1.4em;margin:0 0 .2em}h2{font-size:1.1em;margin:1.4em 0 .5em}"
    ".ok{color:#276749}.bad{color:#c53030}"
    ".tiles{display:flex;flex-wrap:wrap;gap:.6em}"
    ".tile{border:1px solid #cbd5e0;border-radius:6px;padding:.5em .8em;min-width:11em}"
    ".k{font-size:.8em;color:#4a5568}.n{font-size:1.5em;font-variant-numeric:tabular-nums}"
    ".s{font-size:.8em;color:#4a5568}"
    ".charts{display:flex;flex-wrap:wrap;gap:1em}figure{margin:0}"
    "figcaption{font-size:.9em;margin-bottom:.2em}svg{display:block}"
    "td,th{padding:2px 12px;text-align:left}td.v{text-align:right;font-family:monospace}";

// The chart's plot area inside its 600 x 160 view box.
const int kChartWidth = 600, kChartHeight = 160;
// The plot area in view-box units. x runs from 64 to 590, 526 wide. y runs from 12 at the axis top
// down to 128 at zero. This leaves room on the left for the value labels and below for the time
// labels at kPlotBottom + 16.
const int kPlotLeft = 64, kPlotRight = 590, kPlotTop = 12, kPlotBottom = 128;
// The width of the chart window, which ends at now.
const uint64_t kHourMs = 3600000;

// PRId64 keeps the format right for a 64-bit value on any platform; 32 bytes hold any int64 with
// its sign.
std::string Number(int64_t value) {
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, value);
    return text;
}

// 1234567 as "1,234,567".
std::string Grouped(int64_t value) {
    // Only the magnitude's digits are grouped, and the sign is put back afterwards, so the minus
    // never takes part in the comma count.
    std::string digits = Number(value < 0 ? -value : value), out;
    for (size_t i = 0; i < digits.size(); i++) {
        // A comma precedes each digit whose count of digits still to come, itself included, is a
        // multiple of three. In "1234567" that happens at i = 1 (6 left) and i = 4 (3 left),
        // giving "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

// Fixed-point text with the given number of decimals; snprintf truncates rather than overrunning
// if the text is longer than the buffer.
std::string Fixed(double value, int decimals) {
    char text[48];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A count per second: "0.4/s", "37/s", "1,204/s".
std::string PerSecond(double rate) {
    // A nonzero rate below 10 keeps one decimal, so 0.4 stays "0.4/s" rather than rounding to
    // zero. Zero and rates from 10 up are rounded to the nearest whole and grouped, so 1204.3
    // gives "1,204/s".
    return (rate < 10 && rate != 0 ? Fixed(rate, 1) : Grouped(static_cast<int64_t>(rate + 0.5))) + "/s";
}

// The axis top: the smallest 1, 2 or 5 times a power of ten at or above max.
double Ceiling(double max) {
    // An empty or all-zero chart still gets a top of 1, so Chart's division by the top never
    // divides by zero.
    if (max <= 0) return 1;
    // Finds the power of ten at or just below max, then tries 1, 2, 5 and 10 times it. For max 37,
    // step is 10, and 10 and 20 fall short, so 50 is returned. For max 0.3, step shrinks to 0.1,
    // and 0.2 falls short, so 0.5 is returned.
    double step = 1;
    while (step * 10 <= max) step *= 10;
    while (step > max) step /= 10;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (step * m >= max) return step * m;
    }
    return step * 10;
}

// One series of a chart: the name goes into the data-series attribute and the legend, the colour
// into the stroke or fill, and the points are in the time order Points adds them.
struct Line_t {
    const char* name;    // data-series, and the legend
    const char* colour;
    std::vector<std::pair<uint64_t, double>> points;  // (ms, value)
};

// A series' points inside the hour before now: a level at every sample
// and now; a rate between neighbouring samples, then from the newest to now.
Line_t Points(const char* name, const char* colour, const CStatusHistory& history, const StatusSample_t& now,
              StatusSeries_t series) {
    Line_t line{name, colour, {}};
    // The left edge of the window; it stays at 0 while uptime is under an hour, so the unsigned
    // subtraction cannot wrap.
    uint64_t start = now.ms > kHourMs ? now.ms - kHourMs : 0;
    bool rate = CStatusHistory::IsRate(series);
    // A rate needs an earlier sample, so it starts at index 1 and pairs each sample with the one
    // before, while a level starts at 0. With samples at 0, 10000 and 20000 ms, a rate gives
    // points at 10000 and 20000 only.
    for (int i = rate ? 1 : 0; i < history.Count(); i++) {
        const StatusSample_t& s = history.At(i);
        // Only the later sample of a pair is tested against the window, so a rate's earlier
        // neighbour may lie just before it.
        if (s.ms < start || s.ms > now.ms) continue;
        double value = rate ? CStatusHistory::Rate(history.At(i - 1), s, series)
                            : static_cast<double>(CStatusHistory::Value(s, series));
        line.points.push_back({s.ms, value});
    }
    // The newest sample, if any, decides below whether now adds a point of its own.
    const StatusSample_t* pNewest = history.Count() > 0 ? &history.At(history.Count() - 1) : nullptr;
    // Now, unless the newest sample is as good as now.
    if (!pNewest) {
        // With no history there is nothing to take a rate against, so only a level gets its point
        // at now.
        if (!rate) line.points.push_back({now.ms, double(CStatusHistory::Value(now, series))});
    } else if (now.ms >= pNewest->ms + 1000) {
        // Reached only when now is at least 1000 ms past the newest sample. This keeps a point
        // from landing almost on top of it and keeps a rate from being taken over a tiny interval.
        line.points.push_back({now.ms, rate ? CStatusHistory::Rate(*pNewest, now, series)
                                            : double(CStatusHistory::Value(now, series))});
    }
    return line;
}

// One chart: an SVG with a frame, the axis labels and one polyline per line
// (a dot while a line has one point only).
std::string Chart(const char* id, const std::string& title, const std::vector<Line_t>& lines, uint64_t nowMs,
                  bool bytes) {
    // max sets the axis top; points counts the points of all lines, to tell an empty chart from
    // one with data.
    double max = 0;
    size_t points = 0;
    for (const Line_t& l : lines) {
        for (const auto& p : l.points) max = p.second > max ? p.second : max;
        points += l.points.size();
    }
    // Bytes get a top of whole binary units: 10.0 KiB, not 9.8 KiB.
    double unit = 1;
    while (bytes && max / unit >= 1024) unit *= 1024;
    // For bytes, max is first scaled to the largest binary unit it reaches, rounded there, then
    // scaled back. For 10000 B: 10000 / 1024 = 9.77, Ceiling gives 10, and the top is 10240 B,
    // labelled "10.0 KiB".
    double top = Ceiling(max / unit) * unit;
    // The value label uses Bytes on byte charts. Otherwise a nonzero value under 10 keeps one
    // decimal, and larger values are truncated to whole numbers and grouped.
    auto label = [bytes](double v) {
        return bytes ? CStatusPage::Bytes(v) : (v < 10 && v != 0 ? Fixed(v, 1) : Grouped(int64_t(v)));
    };
    // The title is escaped both for the caption and for the SVG's aria-label attribute.
    std::string out = std::string("<figure id=\"") + id + "\"><figcaption>" + CStatusPage::EscapeHtml(title) +
                      "</figcaption>";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(kChartWidth) + "\" height=\"" +
           Number(kChartHeight) + "\" viewBox=\"0 0 " + Number(kChartWidth) + " " + Number(kChartHeight) +
           "\" role=\"img\" aria-label=\"" + CStatusPage::EscapeHtml(title) + "\" font-size=\"11\" fill=\"#4a5568\">";
    out += "<rect x=\"" + Number(kPlotLeft) + "\" y=\"" + Number(kPlotTop) + "\" width=\"" +
           Number(kPlotRight - kPlotLeft) + "\" height=\"" + Number(kPlotBottom - kPlotTop) +
           "\" fill=\"#f7fafc\" stroke=\"#cbd5e0\"/>";
    // A faint guide at half the axis top, at y = (12 + 128) / 2 = 70.
    int middle = (kPlotTop + kPlotBottom) / 2;
    out += "<line x1=\"" + Number(kPlotLeft) + "\" y1=\"" + Number(middle) + "\" x2=\"" + Number(kPlotRight) +
           "\" y2=\"" + Number(middle) + "\" stroke=\"#e2e8f0\"/>";
    // The top value's label is right-aligned just left of the plot; the 4-unit offset sets its
    // baseline level with the top edge. The zero label below does the same for the bottom edge.
    out += "<text x=\"" + Number(kPlotLeft - 4) + "\" y=\"" + Number(kPlotTop + 4) + "\" text-anchor=\"end\">" +
           CStatusPage::EscapeHtml(label(top)) + "</text>";
    out += "<text x=\"" + Number(kPlotLeft - 4) + "\" y=\"" + Number(kPlotBottom + 4) +
           "\" text-anchor=\"end\">0</text>";
    const char* const kTimes[3] = {"-60 min", "-30 min", "now"};
    const char* const kAnchors[3] = {"start", "middle", "end"};
    for (int i = 0; i < 3; i++) {
        // Integer arithmetic places the labels at x = 64, 327 and 590 for i = 0, 1 and 2.
        int x = kPlotLeft + (kPlotRight - kPlotLeft) * i / 2;
        out += "<text x=\"" + Number(x) + "\" y=\"" + Number(kPlotBottom + 16) + "\" text-anchor=\"" + kAnchors[i] +
               "\">" + kTimes[i] + "</text>";
    }
    // Legend swatches start 6 units inside the plot and move 90 units right per line.
    int legendX = kPlotLeft + 6;
    for (const Line_t& l : lines) {
        std::string coords;
        for (const auto& p : l.points) {
            // Now is the right edge, an hour ago the left: a young daemon's
            // samples sit at the right.
            double x = kPlotRight - (kPlotRight - kPlotLeft) * double(nowMs - p.first) / double(kHourMs);
            // y maps 0 to 128 and the axis top to 12, so half the top lands at 70. Every value is
            // at most top, because top is rounded up from max, so no point rises above the frame.
            double y = kPlotBottom - (kPlotBottom - kPlotTop) * (p.second / top);
            // The points are joined as "x,y x,y", the form a polyline's points attribute takes,
            // with one decimal each.
            coords += (coords.empty() ? "" : " ") + Fixed(x, 1) + "," + Fixed(y, 1);
        }
        // One point cannot draw a line, so it becomes a dot, and its single "x,y" pair is split at
        // the comma into cx and cy. A line with no points draws nothing but still gets its legend
        // entry.
        if (l.points.size() == 1) {
            size_t comma = coords.find(',');
            out += std::string("<circle data-series=\"") + l.name + "\" cx=\"" + coords.substr(0, comma) +
                   "\" cy=\"" + coords.substr(comma + 1) + "\" r=\"2.5\" fill=\"" + l.colour + "\"/>";
        } else if (l.points.size() > 1) {
            out += std::string("<polyline data-series=\"") + l.name + "\" points=\"" + coords +
                   "\" fill=\"none\" stroke=\"" + l.colour + "\" stroke-width=\"1.8\" stroke-linejoin=\"round\"/>";
        }
        // A legend is drawn only when a chart has several lines; a single line is named by the
        // chart's caption.
        if (lines.size() > 1) {
            out += "<rect x=\"" + Number(legendX) + "\" y=\"" + Number(kPlotTop + 5) +
                   "\" width=\"9\" height=\"9\" fill=\"" +
                   l.colour + "\"/><text x=\"" + Number(legendX + 13) + "\" y=\"" + Number(kPlotTop + 13) + "\">" +
                   l.name + "</text>";
            legendX += 90;
        }
    }
    // When no line has any point, a note in the middle of the plot replaces the empty chart.
    if (points == 0) {
        out += "<text x=\"" + Number((kPlotLeft + kPlotRight) / 2) + "\" y=\"" + Number(middle + 4) +
               "\" text-anchor=\"middle\">collecting samples: one every 10 s</text>";
    }
    out += "</svg></figure>\n";
    return out;
}

// value goes to data-value as a plain integer for machine reading, and shown is the human-readable
// text. label and id are inserted as given, shown and sub are escaped, and extra is appended as
// raw attributes to the number's div.
std::string Tile(const char* id, const char* label, int64_t value, const std::string& shown, const std::string& sub,
                 const std::string& extra = "") {
    return std::string("<div class=\"tile\"><div class=\"k\">") + label + "</div><div class=\"n\" id=\"" + id +
           "\" data-value=\"" + Number(value) + "\"" + extra + ">" + CStatusPage::EscapeHtml(shown) +
           "</div><div class=\"s\">" + CStatusPage::EscapeHtml(sub) + "</div></div>\n";
}

// EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL, which sets the
// size (length + 2) / 3 * 4 + 1. It returns the count without the NUL, which resize keeps. A
// 32-byte SHA-256 digest gets 45 bytes and yields 44 characters.
std::string Base64(const unsigned char* data, int length) {
    std::string out(static_cast<size_t>((length + 2) / 3 * 4 + 1), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, length);
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

// Built on the first call and reused; C++ runs the static initialiser once even when first calls
// race. The hash is taken over exactly kStyle's bytes, the text inside the page's style element,
// in the 'sha256-' plus Base64 form that CSP matches.
const std::string& CStatusPage::Policy() {
    static const std::string policy = [] {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        std::string style(kStyle);
        EVP_Digest(style.data(), style.size(), digest, &length, EVP_sha256(), nullptr);
        return "default-src 'none'; style-src 'sha256-" + Base64(digest, static_cast<int>(length)) +
               "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    }();
    return policy;
}

// Escapes the five characters that could end element text or a quoted attribute. Every other byte,
// including those from 0x80 up, passes unchanged, as the page declares iso-8859-1.
std::string CStatusPage::EscapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string CStatusPage::Bytes(double bytes) {
    const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 5) bytes /= 1024, unit++;
    return (unit == 0 ? Grouped(static_cast<int64_t>(bytes + 0.5)) : Fixed(bytes, 1)) + " " + kUnits[unit];
}

// Shows the two largest units. 7500 s is 7500 / 3600 = 2 hours and 7500 / 60 % 60 = 5 minutes, so
// "2 h 05 min". Days are printed with PRIu64, because s / 86400 is not cast down to unsigned.
std::string CStatusPage::Duration(uint64_t s) {
    char text[64];
    if (s < 60) snprintf(text, sizeof text, "%u s", unsigned(s));
    else if (s < 3600) snprintf(text, sizeof text, "%u min %02u s", unsigned(s / 60), unsigned(s % 60));
    else if (s < 86400) snprintf(text, sizeof text, "%u h %02u min", unsigned(s / 3600), unsigned(s / 60 % 60));
    else snprintf(text, sizeof text, "%" PRIu64 " d %02u h", s / 86400, unsigned(s / 3600 % 24));
    return text;
}

// The output runs in this order: the head with the refresh interval and inline style, the relay
// line, the tiles, the charts, and then the figure table.
std::string CStatusPage::Render(const std::vector<StatusFigure_t>& figures, const CStatusHistory& history,
                                const StatusSample_t& now, const StatusPageFacts_t& f) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"iso-8859-1\">"
        "<meta http-equiv=\"refresh\" content=\"" + Number(kStatusRefreshSeconds) + "\">"
        "<meta name=\"viewport\" content=\"width=device-width\"><title>natbridge status</title><style>" +
        std::string(kStyle) + "</style></head>\n<body><h1>natbridge status</h1>\n<p id=\"relay\" class=\"" +
        (f.listening ? "ok\">Relay: listening" : "bad\">Relay: not listening") + "</p>\n<div class=\"tiles\">\n";

    // facts use 0 for an unknown relay port and for no TLS listener, so neither shows as a port
    // number.
    std::string listeners = f.relayPort ? "relay " + Number(f.relayPort) : std::string("relay port unknown");
    if (f.tlsPort) listeners += ", TLS " + Number(f.tlsPort);
    std::string statusSub = "status " + Number(f.statusPort) + (f.statusTLS ? " (HTTPS)" : " (HTTP)");
    out += Tile("sum-version", "Version", 0, "natbridge " NB_VERSION_TEXT, "", "");
    // The uptime tile's data-value is whole seconds; its text goes through Duration.
    out += Tile("sum-uptime", "Uptime", static_cast<int64_t>(f.uptimeMs / 1000), Duration(f.uptimeMs / 1000), "");
    out += Tile("sum-listeners", "Listening on", f.relayPort, listeners, statusSub);
    // The capacity text appears only when the capacity is known; data-capacity is always written,
    // as 0 when unknown.
    std::string capacity = f.maxConnections ? "of " + Grouped(f.maxConnections) + " connections; " : std::string();
    out += Tile("sum-clients", "Clients logged in", now.clients, Grouped(now.clients),
                capacity + Grouped(now.open) + " open", " data-capacity=\"" + Number(f.maxConnections) + "\"");
    // The current rates come from the history against the sample of this moment, and the tiles
    // round them to the nearest whole for data-value.
    double bytesNow = history.RateNow(now, STATUS_BYTES), packetsNow = history.RateNow(now, STATUS_PACKETS);
    out += Tile("sum-bytes", "Relayed now", static_cast<int64_t>(bytesNow + 0.5), Bytes(bytesNow) + "/s",
                Bytes(double(now.bytes)) + " since start");
    out += Tile("sum-packets", "Packets now", static_cast<int64_t>(packetsNow + 0.5), PerSecond(packetsNow),
                Grouped(now.packets) + " since start");
    // The MaxMemory share appears only when MaxMemory is positive, which also keeps the division
    // off zero. 300 MiB held of 1 GiB gives 100 * 300 / 1024 = 29.3%.
    std::string share = f.maxMemory > 0 ? "of MaxMemory " + Bytes(double(f.maxMemory)) + " (" +
                                              Fixed(100.0 * double(now.memory) / double(f.maxMemory), 1) + "%)"
                                        : std::string();
    out += Tile("sum-memory", "Memory held", now.memory, Bytes(double(now.memory)), share,
                " data-max=\"" + Number(f.maxMemory) + "\"");
    out += Tile("sum-paused", "Paused clients", now.paused, Grouped(now.paused), "not read now: rate or memory");
    out += Tile("sum-draining", "Draining", f.draining ? 1 : 0, f.draining ? "yes" : "no",
                f.draining ? "stops when the clients have left" : "taking new clients");
    out += "</div>\n<h2>The last hour</h2>\n<div class=\"charts\">\n";

    // Each chart gets its own Points lists. The drops chart alone has two lines, so it alone draws
    // a legend.
    out += Chart("chart-clients", "Clients logged in",
                 {Points("clients", "#2b6cb0", history, now, STATUS_CLIENTS)}, now.ms, false);
    out += Chart("chart-bytes", "Bytes relayed per second",
                 {Points("bytes", "#2f855a", history, now, STATUS_BYTES)}, now.ms, true);
    out += Chart("chart-packets", "Packets relayed per second",
                 {Points("packets", "#6b46c1", history, now, STATUS_PACKETS)}, now.ms, false);
    out += Chart("chart-drops", "Drops and pauses per second",
                 {Points("drops", "#c53030", history, now, STATUS_DROPS),
                  Points("pauses", "#dd6b20", history, now, STATUS_PAUSES)},
                 now.ms, false);
    out += Chart("chart-memory", "Memory held (buffered input and queues)",
                 {Points("memory", "#b7791f", history, now, STATUS_MEMORY)}, now.ms, true);

    out += "</div>\n<h2>Every figure</h2>\n<table>\n"
           "<tr><th>Figure</th><th>Cause</th><th>Value</th><th>Meaning</th></tr>\n";
    // A row's id is the name, or name.cause for a labelled figure, such as
    // "packets_dropped_total.not_logged_in". A negative value, one that was not read, shows as
    // "unknown".
    for (const StatusFigure_t& fig : figures) {
        std::string id = std::string(fig.name) + (fig.cause ? std::string(".") + fig.cause : std::string());
        out += "<tr><td>" + EscapeHtml(fig.name) + "</td><td>" + EscapeHtml(fig.cause ? fig.cause : "") +
               "</td><td class=\"v\" id=\"" + EscapeHtml(id) + "\">" +
               (fig.value < 0 ? std::string("unknown") : Number(fig.value)) + "</td><td>" + EscapeHtml(fig.help) +
               "</td></tr>\n";
    }
    out += "</table>\n</body></html>\n";
    return out;
}
