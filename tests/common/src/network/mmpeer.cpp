/*
 * Builds the message layer's wire records by hand and records what the layer does, so tests can
 * drive it from a raw socket and check every byte. Negotiate, ConnectRecord and Header fill a
 * record, zero its checksum fields and compute CRCs through g_pCRC. Peer then enciphers them:
 * handshake records with the fixed setup cipher, and headers and bodies with a session cipher that
 * exists only once ReadSetup XORs the layer's key half with the peer's own. Every record a Peer
 * builds takes the next seqLocal, and each read checks seqRemote, so records must be built in wire
 * order. SpyManager and Inbox append under a mutex what the layer hands them, while Endpoint,
 * PumpAll and Ticker drive dispatch and the virtual clock.
 */
#include "tests/common/src/network/mmpeer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/src/crypto/ihash.h"

namespace mmpeer {

// Peer::m_Setup and ParseSetup both use this key, for the records a peer sends and for the layer's
// records it reads back.
const BYTE kSetupKey[8] = {0x5A, 0x13, 0xC7, 0xE0, 0x29, 0x8B, 0x44, 0xF6};

std::string Pad(const std::string& body) {
    std::string padded = body;
    // Appends (8 - n % 8) % 8 zero bytes: a 13-byte body gets 3 and becomes 16, while a 16-byte
    // body gets none because the outer % 8 turns 8 into 0.
    padded.append((8 - body.size() % 8) % 8, '\0');
    return padded;
}

DWORD Crc(const std::string& bytes) {
    DWORD crc = 0;
    // The register starts at 0, so two equal inputs always give equal checksums.
    g_pCRC->Hash(bytes.data(), static_cast<int>(bytes.size()), &crc);
    return crc;
}

std::string Raw(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// Bit 11 lands in byte 11 / 8 = 1 with mask 1 << (11 % 8) = 0x08, and that byte is XORed with it.
void FlipBit(std::string* bytes, size_t bit) { (*bytes)[bit / 8] = static_cast<char>((*bytes)[bit / 8] ^ (1 << (bit % 8))); }

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    // A fixed linear congruential step, with each byte taken from bits 16 to 23 of the state, so
    // the same seed always rebuilds the same body.
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

std::string Cat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& part : parts) out += part;
    return out;
}

// Copies the value's four bytes as they lie in memory.
std::string Le32(DWORD v) { return Raw(&v, 4); }

std::string Ref(DWORD classId, DWORD instanceId, bool isRemote) {
    // 4 + 4 + 1 + 3 = 12 bytes: Ref(5, 9, true) gives 05 00 00 00 09 00 00 00 01 00 00 00.
    return Le32(classId) + Le32(instanceId) + std::string(1, isRemote ? '\1' : '\0') + std::string(3, '\0');
}

template <typename Record>
static DWORD RecordCrc(Record rec) {
    rec.crc = 0;
    return Crc(Raw(&rec, sizeof(rec)));
}

MMNegotiateMessage_t Negotiate(DWORD version, DWORD isLast, DWORD seq) {
    MMNegotiateMessage_t rec{};
    rec.version = version;
    // The reserved fields get nonzero filler that varies with seq, so the checksum is computed
    // over contents that differ from record to record.
    rec.reserved1 = seq * 2654435761u + 7;
    rec.isLast = isLast;
    rec.reserved2 = seq * 40503u + 11;
    rec.sequenceNumber = seq;
    // Computed last, once every other field holds its final value.
    rec.crc = RecordCrc(rec);
    return rec;
}

MMConnectMessage_t ConnectRecord(const BYTE keyHalf[8], DWORD seq) {
    MMConnectMessage_t rec{};
    memcpy(rec.sessionKey, keyHalf, 8);
    // Fixed and seq-derived filler, so every byte of the record is covered by a nonzero checksum
    // input.
    rec.reserved[0] = 0x13579BDF;
    rec.reserved[1] = seq + 99;
    rec.sequenceNumber = seq;
    rec.crc = RecordCrc(rec);
    return rec;
}

// One partial hash runs over the header with both checksums zeroed and then over the padded body,
// so a changed type, size or sequence number in the header also breaks crcBody.
static DWORD BodyCrc(MMHeader_t rec, const std::string& paddedBody) {
    rec.crcHeader = 0;
    rec.crcBody = 0;
    HPartialHash hHash = g_pCRC->Start();
    g_pCRC->Append(hHash, &rec, sizeof(rec));
    g_pCRC->Append(hHash, paddedBody.data(), static_cast<int>(paddedBody.size()));
    DWORD crc = 0;
    g_pCRC->Finish(hHash, &crc);
    return crc;
}

DWORD HeaderChecksum(MMHeader_t rec) {
    rec.crcHeader = 0;
    return Crc(Raw(&rec, sizeof(rec)));
}

// crcBody must come first: crcHeader is computed over a record that already holds crcBody, so
// reversing the two steps would leave crcHeader stale.
MMHeader_t Header(DWORD type, DWORD size, DWORD seq, const std::string& paddedBody) {
    MMHeader_t rec{};
    rec.size = size;
    rec.type = type;
    rec.reserved = seq * 2246822519u + 3;
    rec.sequenceNumber = seq;
    rec.crcBody = BodyCrc(rec, paddedBody);
    rec.crcHeader = HeaderChecksum(rec);
    return rec;
}

// Each check recomputes the checksum over a by-value copy and compares it with the stored field.
bool NegotiateValid(MMNegotiateMessage_t rec) { return rec.crc == RecordCrc(rec); }
bool ConnectValid(MMConnectMessage_t rec) { return rec.crc == RecordCrc(rec); }
bool HeaderValid(MMHeader_t rec) { return rec.crcHeader == HeaderChecksum(rec); }
bool BodyValid(MMHeader_t rec, const std::string& paddedBody) { return rec.crcBody == BodyCrc(rec, paddedBody); }

Cipher::Cipher(const BYTE key[8]) { m_Key.SetKey(const_cast<BYTE*>(key)); }

// The string is taken by value and enciphered in place, so the caller's bytes are not changed;
// callers pass 24-byte records or padded bodies, whose lengths are multiples of 8.
std::string Cipher::Encrypt(std::string bytes) {
    m_Key.Encrypt(reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<int>(bytes.size()));
    return bytes;
}

std::string Cipher::Decrypt(std::string bytes) {
    m_Key.Decrypt(reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<int>(bytes.size()));
    return bytes;
}

template <typename Record>
static Record As(const std::string& plain) {
    Record rec{};
    // An input shorter than the record leaves it all zero instead of partly filled.
    if (plain.size() >= sizeof(rec)) plain.copy(reinterpret_cast<char*>(&rec), sizeof(rec));
    return rec;
}

SetupRecords ParseSetup(const std::string& stream) {
    SetupRecords out;
    Cipher setup(kSetupKey);
    // Walks whole 24-byte blocks, so a trailing partial block is ignored; once a negotiate with
    // isLast set has been read, the next block is taken as the connect record and parsing stops.
    // If no isLast appears, every block is parsed as a negotiate and haveConnect stays false.
    for (size_t off = 0; off + 24 <= stream.size(); off += 24) {
        std::string plain = setup.Decrypt(stream.substr(off, 24));
        if (!out.negotiates.empty() && out.negotiates.back().isLast) {
            out.connect = As<MMConnectMessage_t>(plain);
            out.haveConnect = true;
            // allValid is ANDed, so one failing record makes it false for good.
            out.allValid = out.allValid && ConnectValid(out.connect);
            break;
        }
        out.negotiates.push_back(As<MMNegotiateMessage_t>(plain));
        out.allValid = out.allValid && NegotiateValid(out.negotiates.back());
    }
    return out;
}

Peer::Peer(int fd) : m_Fd(fd), m_Setup(kSetupKey) {
    int one = 1;
    // With Nagle off, each Write chunk goes out without waiting to be merged with the next.
    setsockopt(m_Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // A fixed key half: i = 0 gives 0x4D, and i = 7 gives 0x1A4, which the BYTE cast cuts to 0xA4.
    for (int i = 0; i < 8; i++) keyHalf[i] = static_cast<BYTE>(0x31 * i + 0x4D);
    memset(sessionKey, 0, sizeof(sessionKey));
}

Peer::~Peer() { Close(); }

void Peer::Close() {
    // Setting m_Fd to -1 lets the destructor call Close again after an explicit Close without
    // closing the descriptor twice.
    if (m_Fd >= 0) close(m_Fd);
    m_Fd = -1;
}

Cipher& Peer::Session() {
    static const BYTE kNoKey[8] = {0};
    // Headers can be built before the handshake, with a zero-key cipher; ReadSetup replaces it
    // with the real session cipher.
    if (!m_pSession) m_pSession.reset(new Cipher(kNoKey));
    return *m_pSession;
}

std::string Peer::NegotiateBytes(DWORD version, DWORD isLast) {
    // The number is taken even if the bytes are never written, so a test that drops a record has
    // to set seqLocal back itself.
    MMNegotiateMessage_t rec = Negotiate(version, isLast, seqLocal++);
    return m_Setup.Encrypt(Raw(&rec, sizeof(rec)));
}

std::string Peer::ConnectBytes() {
    MMConnectMessage_t rec = ConnectRecord(keyHalf, seqLocal++);
    return m_Setup.Encrypt(Raw(&rec, sizeof(rec)));
}

std::string Peer::HeaderBytes(DWORD type, DWORD size, const std::string& paddedBody) {
    MMHeader_t rec = Header(type, size, seqLocal++, paddedBody);
    return Session().Encrypt(Raw(&rec, sizeof(rec)));
}

// Consumes no sequence number and recomputes no checksum: the header goes out exactly as the test
// edited it.
std::string Peer::Seal(const MMHeader_t& rec) { return Session().Encrypt(Raw(&rec, sizeof(rec))); }

std::string Peer::BodyBytes(const std::string& paddedBody) { return Session().Encrypt(paddedBody); }

// The header announces the unpadded size while the body goes out padded: a 5-byte body gives size
// 5 and 24 + 8 = 32 bytes on the wire. Only the header takes a sequence number.
std::string Peer::MessageBytes(DWORD type, const std::string& body) {
    std::string padded = Pad(body);
    std::string header = HeaderBytes(type, static_cast<DWORD>(body.size()), padded);
    return header + BodyBytes(padded);
}

bool Peer::Write(const std::string& bytes, size_t chunk, int pauseUs) {
    // With 10 bytes and chunk 4, the writes are 4, 4 and 2 bytes; the pause also follows the last
    // chunk.
    if (chunk == 0) chunk = bytes.size();
    for (size_t off = 0; off < bytes.size(); off += chunk) {
        if (!nettest::WriteAll(m_Fd, bytes.data() + off, std::min(chunk, bytes.size() - off))) return false;
        if (pauseUs > 0) usleep(static_cast<useconds_t>(pauseUs));
    }
    return true;
}

bool Peer::Fail(const char* what) {
    error = what;
    return false;
}

bool Peer::ReadRaw(size_t n, std::string* pOut, int timeoutMs) {
    pOut->assign(n, '\0');
    // A zero-length read succeeds at once without touching the socket, which is how ReadMessage
    // handles control messages.
    if (n == 0) return true;
    if (!nettest::ReadExactly(m_Fd, &(*pOut)[0], n, timeoutMs)) {
        error = "timed out or closed reading " + std::to_string(n) + " bytes";
        return false;
    }
    return true;
}

bool Peer::Quiet(int ms) {
    char c;
    // Both a timeout and a closed connection count as quiet; a byte that does arrive is consumed.
    return !nettest::ReadExactly(m_Fd, &c, 1, ms);
}

bool Peer::ReadNegotiate(MMNegotiateMessage_t* pRec, int timeoutMs) {
    std::string raw;
    if (!ReadRaw(24, &raw, timeoutMs)) return false;
    *pRec = As<MMNegotiateMessage_t>(m_Setup.Decrypt(raw));
    // Checks run as checksum, then sequence, then version, and seqRemote advances only when all
    // three pass.
    if (!NegotiateValid(*pRec)) return Fail("negotiate record fails its checksum");
    if (pRec->sequenceNumber != seqRemote) return Fail("negotiate record out of sequence");
    if (pRec->version != MM_VERSION_CURRENT) return Fail("negotiate record of another version");
    seqRemote++;
    return true;
}

// One write of 48 bytes, with the negotiate numbered n and the connect record n + 1.
bool Peer::SendSetup(DWORD version) { return Write(Cat({NegotiateBytes(version, 1), ConnectBytes()})); }

bool Peer::ReadSetup(int timeoutMs) {
    MMNegotiateMessage_t neg;
    do {
        if (!ReadNegotiate(&neg, timeoutMs)) return false;
    } while (!neg.isLast);
    std::string raw;
    if (!ReadRaw(24, &raw, timeoutMs)) return false;
    MMConnectMessage_t con = As<MMConnectMessage_t>(m_Setup.Decrypt(raw));
    if (!ConnectValid(con)) return Fail("connect record fails its checksum");
    // Unlike ReadNegotiate, seqRemote advances here even when the check fails.
    if (con.sequenceNumber != seqRemote++) return Fail("connect record out of sequence");
    // Each session key byte is the layer's byte XOR ours: a layer byte 0x10 against our 0x4D gives
    // 0x5D.
    for (int i = 0; i < 8; i++) sessionKey[i] = static_cast<BYTE>(con.sessionKey[i] ^ keyHalf[i]);
    m_pSession.reset(new Cipher(sessionKey));
    // Until this flag is set, ReadMessage refuses to read.
    m_bKeyed = true;
    return true;
}

bool Peer::Handshake(DWORD version, int timeoutMs) { return SendSetup(version) && ReadSetup(timeoutMs); }

bool Peer::ReadMessage(Received* pMsg, int timeoutMs, size_t* pWireBytes) {
    std::string raw;
    if (!m_bKeyed) return Fail("no session key");
    if (!ReadRaw(24, &raw, timeoutMs)) return false;
    pMsg->header = As<MMHeader_t>(Session().Decrypt(raw));
    const MMHeader_t& h = pMsg->header;
    if (!HeaderValid(h)) return Fail("header fails its checksum");
    if (h.sequenceNumber != seqRemote++) return Fail("header out of sequence");
    // Types whose top byte is 0x01 or 0x02 are handled as control messages, which must announce no
    // body.
    DWORD top = h.type & 0xFF000000;
    bool control = top == 0x01000000 || top == 0x02000000;
    // The size cap is checked before any body is read, so an oversized announcement is refused
    // without reading from the socket.
    if (h.size > MM_MAX_MESSAGE_SIZE) return Fail("header announces too much");
    if (control && h.size != 0) return Fail("control message announces a body");
    // Rounds up to 8: a size of 13 gives (13 + 7) & ~7 = 16 and 40 bytes on the wire, 16 stays 16,
    // and 0 stays 0.
    size_t padded = control ? 0 : (h.size + 7u) & ~7u;
    // Set before the body is read, so a caller gets the expected length even when the body read
    // fails.
    if (pWireBytes) *pWireBytes = 24 + padded;
    if (!ReadRaw(padded, &raw, timeoutMs)) return false;
    pMsg->padded = padded ? Session().Decrypt(raw) : std::string();
    if (!BodyValid(h, pMsg->padded)) return Fail("body fails its checksum");
    pMsg->body = pMsg->padded.substr(0, h.size);
    // Searches from h.size onward; npos means every padding byte is zero or there is no padding.
    if (pMsg->padded.find_first_not_of('\0', h.size) != std::string::npos) return Fail("padding not zero");
    return true;
}

void SpyManager::SendData(HConnection hConnection, const void* data, int length) {
    {
        // The length is recorded under the lock, while the base send runs outside it so that
        // m_Mutex is never held during the transport's work.
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Blocks.emplace_back(hConnection, length);
    }
    CTCPIPConnectionManager::SendData(hConnection, data, length);
}

void SpyManager::ClientError(HConnection hConnection, int reason) {
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Errors.emplace_back(hConnection, reason);
    }
    CTCPIPConnectionManager::ClientError(hConnection, reason);
}

void SpyManager::PauseReceive(HConnection hConnection, bool paused) {
    // Only pause requests are counted, not resumes; ignorePause skips the base call in both
    // directions.
    if (paused) pauses++;
    if (!ignorePause) CTCPIPConnectionManager::PauseReceive(hConnection, paused);
}

// Lengths of the blocks sent on hConnection, in the order they were sent.
std::vector<int> SpyManager::Blocks(HConnection hConnection) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    std::vector<int> out;
    for (const auto& b : m_Blocks) {
        if (b.first == hConnection) out.push_back(b.second);
    }
    return out;
}

size_t SpyManager::BlockCount(HConnection hConnection) { return Blocks(hConnection).size(); }

void SpyManager::ClearBlocks() {
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_Blocks.clear();
}

// Returns a copy, so ErrorsFor filters it without holding the lock.
std::vector<std::pair<HConnection, int>> SpyManager::Errors() {
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Errors;
}

std::vector<int> SpyManager::ErrorsFor(HConnection hConnection) {
    std::vector<int> out;
    for (const auto& e : Errors()) {
        if (e.first == hConnection) out.push_back(e.second);
    }
    return out;
}

void Inbox::ReceivedMessage(HConnection hConnection, CMessage& message) {
    // The echo is sent before the message is recorded and outside m_Mutex.
    if (echo) echo->SendMessage(hConnection, message);
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_Messages.push_back(Item{hConnection, message.GetType(), BodyOf(message)});
}

void Inbox::PingResult(HConnection, unsigned int msec) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_Pings.push_back(msec);
}

std::vector<Inbox::Item> Inbox::Messages() {
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Messages;
}

size_t Inbox::MessageCount() {
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Messages.size();
}

std::vector<unsigned int> Inbox::Pings() {
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Pings;
}

size_t Inbox::PingCount() {
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Pings.size();
}

CMessage Msg(DWORD type, const std::string& body) {
    CMessage msg(type);
    msg.WriteData(body.data(), static_cast<int>(body.size()));
    return msg;
}

std::string BodyOf(const CMessage& msg) {
    // An empty message gives an empty string without reading Data().
    return msg.Length() ? Raw(msg.Data(), static_cast<size_t>(msg.Length())) : std::string();
}

Endpoint::Endpoint(bool retryConnect, bool pingEnabled, unsigned int packetSize) {
    mgr.Init();
    mm.reset(new CMessageManager(&mgr, retryConnect, pingEnabled, packetSize));
    // The listener keeps events but not data bytes; the ping callback goes to the inbox.
    listener.recordData = false;
    mgr.AddListener(&listener, true);
    mm->RegisterPingCallback(&inbox);
}

Endpoint::~Endpoint() {
    mm.reset();
    mgr.RemoveListener(&listener);
    mgr.Shutdown();
}

// Host(0) lets the system choose the port, which is stored so AcceptRaw knows where to connect.
int Endpoint::Host() { return port = mgr.Host(0); }

void Endpoint::Hook(std::initializer_list<DWORD> types) {
    for (DWORD type : types) mm->HookMessage(type, &inbox);
}

HConnection Endpoint::AcceptRaw(std::unique_ptr<Peer>* pPeer) {
    if (port == 0) Host();
    // The new connection is the CONNECT event numbered before (0-based): with 2 earlier connects
    // it is the third.
    int before = listener.Count(nettest::Event::CONNECT);
    int fd = nettest::ConnectClient(port);
    if (fd < 0) return nullptr;
    // The peer owns the socket from here on, so *pPeer is set even when no connection is announced
    // and null is returned.
    pPeer->reset(new Peer(fd));
    if (!nettest::PumpUntil(mgr, [&] { return listener.Count(nettest::Event::CONNECT) > before; }, 5000)) {
        return nullptr;
    }
    return listener.Connected(before);
}

int Endpoint::AwaitDisconnect(HConnection h, int timeoutMs) {
    nettest::Event e{nettest::Event::CONNECT, h, false, 0, std::string()};
    if (!nettest::PumpUntil(mgr, [&] { return listener.FindDisconnect(h, &e); }, timeoutMs)) return 0;
    // A reported reason of 0 reads the same as a timeout.
    return e.reason;
}

void Endpoint::Tick(unsigned int ms) {
    // The tick count moves first, so the one dispatch that follows sees the new time.
    OS_TestAdvanceTickCount(ms);
    mgr.Dispatch();
}

bool PumpAll(std::initializer_list<Endpoint*> ends, const std::function<bool()>& pred, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (Endpoint* e : ends) e->mgr.Dispatch();
        // The predicate is tested after each round of dispatches and before the deadline, so at
        // least one round always runs.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// m_Stop is declared before m_Thread and so is initialised before the thread starts; with periodMs
// 10 the loop runs at most 6000 steps.
Ticker::Ticker(unsigned int stepMs, int periodMs)
    : m_Thread([this, stepMs, periodMs] {
          // Bounded: a forgotten ticker stops by itself after about a minute.
          for (int i = 0; i < 60000 / periodMs && !m_Stop; i++) {
              OS_TestAdvanceTickCount(stepMs);
              std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
          }
      }) {}

Ticker::~Ticker() {
    // The thread sees the flag at its next loop check, so the join can wait up to one periodMs.
    m_Stop = true;
    m_Thread.join();
}

}  // namespace mmpeer
