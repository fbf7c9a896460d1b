// The status page's last hour (the sample ring and its rates), its summary
// against the figures, its charts, and its policy against its own style.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "lobby/server/statuspage.h"
#include "lobby/server/statusserver.h"
#include "lobby/server/version.h"

namespace {

// Every other field is zeroed, so a test's rates and levels come only from the time, byte total
// and client count given here.
StatusSample_t At(uint64_t ms, int64_t bytes, int64_t clients = 0) {
    StatusSample_t s = {};
    s.ms = ms, s.bytes = bytes, s.clients = clients;
    return s;
}

// The search restarts one past each match, so overlapping matches all count: "aa" is found twice
// in "aaa". The chart tests count "," to count points, one per "x,y" pair.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The element text of id's tile, and its data-value.
std::string Tile(const std::string& page, const std::string& id) {
    // The text runs from the id attribute to the next "</div></div>", which takes in the tile's
    // value and its sub-line; a missing id yields a marker that no expected text contains.
    size_t at = page.find("id=\"" + id + "\"");
    if (at == std::string::npos) return "(no " + id + ")";
    return page.substr(at, page.find("</div></div>", at) - at);
}

// An absent figure gives an empty string, so every find on it fails.
std::string Figure(const std::string& page, const std::string& id) {
    size_t at = page.find("<figure id=\"" + id + "\"");
    return at == std::string::npos ? std::string() : page.substr(at, page.find("</figure>", at) - at);
}

// The summary test reads these back as an uptime of 4,000,000 ms, relay port 27900, TLS port
// 27943, status port 9100, a capacity of 4,096 connections and a MaxMemory of 1 GiB.
const StatusPageFacts_t kFacts = {4000000, true, true, 27900, 27943, 9100, true, 4096, 1 << 30};

}  // namespace

TEST(StatusHistory, KeepsTheLastHourInAFixedRingOfSamplesTenSecondsApart) {
    CStatusHistory h;
    EXPECT_TRUE(h.Due(0));
    for (int i = 0; i < 400; i++) h.Add(At(i * 10000ull, i * 1000));
    // 400 samples go into the ring, so it is full and holds only the newest kStatusHistorySamples.
    EXPECT_EQ(kStatusHistorySamples, h.Count());
    // The oldest left is sample 39, so the ring holds 361 samples (39 through 399), 0 to 3,600 s
    // apart: the hour with both ends.
    EXPECT_EQ(39 * 10000ull, h.At(0).ms) << "the oldest went";
    EXPECT_EQ(399 * 10000ull, h.At(h.Count() - 1).ms);
    // The next sample is due a full 10 s after the newest: 9,999 ms is too early, 10,000 ms is on
    // time.
    EXPECT_FALSE(h.Due(399 * 10000ull + 9999));
    EXPECT_TRUE(h.Due(400 * 10000ull));
    // Neighbouring samples differ by 1,000 bytes over 10 s, which is 100 bytes/s.
    EXPECT_DOUBLE_EQ(100.0, CStatusHistory::Rate(h.At(0), h.At(1), STATUS_BYTES));
}

TEST(StatusHistory, RateNowSpansAtLeastFiveSecondsAndNeverRunsBackwards) {
    CStatusHistory h;
    // With an empty history there is nothing to measure from, so the rate is 0 whatever the
    // current total.
    EXPECT_EQ(0, h.RateNow(At(3000, 999), STATUS_BYTES)) << "no sample yet";
    h.Add(At(0, 0));
    h.Add(At(10000, 10000));
    const struct {
        uint64_t ms;
        int64_t bytes;
        double rate;
    } cases[] = {
        {12000, 22000, 22000 / 12.0},  // the newest is too recent: from the oldest
        {16000, 16000, 1000},          // from the newest, 6 s back
        {16000, 9000, 0},              // a total read before its neighbour
        {10000, 10000, 1000},          // at the newest sample's time: from the oldest
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.rate, h.RateNow(At(c.ms, c.bytes), STATUS_BYTES)) << c.ms;
    CStatusHistory young;
    young.Add(At(0, 0));
    EXPECT_EQ(0, young.RateNow(At(999, 5000), STATUS_BYTES)) << "under a second says nothing";
}

TEST(StatusPage, SummaryShowsNowAgainstItsBounds) {
    RelayStats_t s;
    s.clientsLoggedIn = 2, s.connectionsOpen = 3, s.bufferedBytes = 268435456, s.connectionsPaused = 5;
    s.bytesRelayed = 50000, s.packetsRelayed = 500;
    CStatusHistory h;
    // A single sample 10 s before the current time of 4,000,000 ms. The rates come from it: 50,000
    // bytes over 10 s is 5,000 bytes/s (shown as 4.9 KiB/s), and 500 packets over 10 s is 50/s.
    h.Add(At(3990000, 0));
    // 4,000 s shows as "1 h 06 min", with the leftover 40 s dropped. 268,435,456 buffered bytes
    // are 256 MiB, which is 25.0% of 1 GiB.
    std::string page = CStatusPage::Render(CStatusServer::Collect(s, {4000, 1, 9}), h,
                                           CStatusHistory::Take(s, kFacts.uptimeMs), kFacts);
    const std::pair<const char*, const char*> tiles[] = {
        {"sum-version", "data-value=\"0\">natbridge " NB_VERSION_TEXT},
        {"sum-uptime", "data-value=\"4000\">1 h 06 min"},
        {"sum-listeners", "data-value=\"27900\">relay 27900, TLS 27943</div><div class=\"s\">status 9100 (HTTPS)"},
        {"sum-clients", "data-value=\"2\" data-capacity=\"4096\">2</div><div class=\"s\">of 4,096 connections; 3 open"},
        {"sum-bytes", "data-value=\"5000\">4.9 KiB/s"},
        {"sum-packets", "data-value=\"50\">50/s"},
        {"sum-memory", "data-value=\"268435456\" data-max=\"1073741824\">256.0 MiB</div><div class=\"s\">of "
                       "MaxMemory 1.0 GiB (25.0%)"},
        {"sum-paused", "data-value=\"5\">5<"},
        {"sum-draining", "data-value=\"1\">yes<"},
    };
    for (const auto& t : tiles) EXPECT_NE(std::string::npos, Tile(page, t.first).find(t.second)) << Tile(page, t.first);
    EXPECT_NE(std::string::npos, page.find("Relay: listening"));
}

// The policy lets the page's own style through by its hash, and the page
// needs nothing else: no script, no style attribute, nothing fetched.
TEST(StatusPage, PolicyAdmitsItsOwnStyleAndThePageNeedsNothingElse) {
    CStatusHistory h;
    std::string page = CStatusPage::Render({}, h, At(0, 0), kFacts);
    // The +7 skips the "<style>" tag itself, so the hash covers only the text between the tags.
    size_t open = page.find("<style>") + 7, close = page.find("</style>");
    std::string style = page.substr(open, close - open);
    unsigned char digest[32];
    unsigned int length = 0;
    // The policy's hash must match these exact bytes, so any change to the style text needs a
    // matching change to the policy.
    EVP_Digest(style.data(), style.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char encoded[64] = {};
    // EVP_EncodeBlock turns the 32-byte digest into 44 base64 characters and a NUL, which fit in
    // the 64-byte buffer.
    EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    EXPECT_NE(std::string::npos, CStatusPage::Policy().find(std::string("style-src 'sha256-") +
                                                            reinterpret_cast<char*>(encoded) + "'"));
    // A position of 0 means the policy starts with the deny-all default.
    EXPECT_EQ(0u, CStatusPage::Policy().find("default-src 'none'"));
    for (const char* absent : {"<script", " style=", "src=", "href=", "url("})
        EXPECT_EQ(std::string::npos, page.find(absent)) << absent;
    // A single style block means the one hash admits all of the page's styling.
    EXPECT_EQ(1u, Count(page, "<style>"));
}

TEST(StatusPage, ChartsDrawTheLastHourFromTheSamples) {
    CStatusHistory empty;
    std::string fresh = CStatusPage::Render({}, empty, At(0, 0), kFacts);
    EXPECT_NE(std::string::npos, Figure(fresh, "chart-bytes").find("collecting samples: one every 10 s"));
    // With no history, the clients chart still shows the current sample as a point at x 590.0.
    EXPECT_NE(std::string::npos, Figure(fresh, "chart-clients").find("<circle data-series=\"clients\" cx=\"590.0\""))
        << "now alone, at the right edge";

    // An hour and more at 100,000 bytes/s, clients rising to 360.
    CStatusHistory h;
    // 401 samples: bytes climb 1,000,000 per 10 s, which is 100,000 bytes/s, and clients are i -
    // 40. The ring keeps samples 40 to 400, so clients run from 0 to 360.
    for (int i = 0; i <= 400; i++) h.Add(At(i * 10000ull, i * 1000000ll, i - 40));
    const StatusSample_t& newest = h.At(h.Count() - 1);
    std::string page = CStatusPage::Render({}, h, newest, kFacts);
    std::string clients = Figure(page, "chart-clients"), bytes = Figure(page, "chart-bytes");
    // 361 points, one per kept sample; the current sample is the newest one, so it adds no further
    // point.
    EXPECT_EQ(361u, Count(clients, ",")) << "every sample of the hour";
    // The x axis runs from 64.0 at the hour's start to 590.0 at now.
    EXPECT_NE(std::string::npos, clients.find("points=\"64.0,128.0 ")) << "the hour's first at the left, at 0";
    EXPECT_NE(std::string::npos, clients.find(" 590.0,44.5\"")) << "now at the right: 360 under a top of 500";
    EXPECT_NE(std::string::npos, clients.find(">500<")) << "the axis top";
    // 361 samples give 360 neighbouring pairs, so 360 rate points.
    EXPECT_EQ(360u, Count(bytes, ",")) << "a rate per pair of samples";
    EXPECT_EQ(360u, Count(bytes, ",14.7")) << "a flat line at 100,000 bytes/s under a top of 100 KiB";
    EXPECT_NE(std::string::npos, bytes.find(">100.0 KiB<"));
    std::string drops = Figure(page, "chart-drops");
    EXPECT_NE(std::string::npos, drops.find("data-series=\"drops\""));
    EXPECT_NE(std::string::npos, drops.find("data-series=\"pauses\"")) << "two lines, each with its legend";
}

TEST(StatusPage, NumbersReadAsAnOperatorWritesThem) {
    const std::pair<double, const char*> bytes[] = {
        {0, "0 B"}, {1023, "1,023 B"}, {1536, "1.5 KiB"}, {3 * 1048576.0, "3.0 MiB"}, {1073741824, "1.0 GiB"}};
    // Below 1 KiB a whole count with thousands separators; from 1 KiB up, one decimal in binary
    // units.
    for (const auto& b : bytes) EXPECT_EQ(b.second, CStatusPage::Bytes(b.first));
    const std::pair<uint64_t, const char*> durations[] = {
        {0, "0 s"}, {59, "59 s"}, {247, "4 min 07 s"}, {7500, "2 h 05 min"}, {273600, "3 d 04 h"}};
    // Two units at most, the smaller one padded to two digits: 247 s is 4 min 07 s, 7,500 s is 2 h
    // 05 min (the last 0 s dropped), and 273,600 s is 3 d 04 h.
    for (const auto& d : durations) EXPECT_EQ(d.second, CStatusPage::Duration(d.first));
}
