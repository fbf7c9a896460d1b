// The peer's end of the fuzzed connection. What it writes: handshake records
// under the setup key, then messages under the session key (it learns the
// manager's key half from its connect record), each record's end an event
// the run's model acts on once the manager has read that far. What it reads:
// the manager's stream, checked as a peer would (checksums, sequence
// numbers, the bodies the run asked to send, in order), with the control
// records counted.
#ifndef NB_FUZZ_MESSAGES_PEER_H
#define NB_FUZZ_MESSAGES_PEER_H

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "fuzz/messages_basics.h"

namespace mmfuzz {

// What the manager must do when the stream reaches a record's end.
enum EventKind_t { EV_NEGOTIATE, EV_CONNECT, EV_CONTROL, EV_HEADER, EV_BODY };
struct Event_t {
    size_t end;         // stream offset at which the record (or body) is complete
    EventKind_t kind;
    DWORD errMask;      // non-zero: the manager must end the connection with one of these reasons
    DWORD type;
    bool isLast;        // negotiate
    int pingReplies;    // control: 1 a reply is due, 2 a reply may come (a control type with bit 0 and other bits)
    DWORD padded;       // header: the body that follows, padded (the manager's growing buffer is capped there)
    std::string body;   // body as sent (the peer's format)
};

// Bits of errMask, by reason.
inline DWORD Bit(int reason) { return 1u << (static_cast<DWORD>(reason) - MM_REASON_TIMEOUT); }
const DWORD kChecksum = 1u << 1, kSequence = 1u << 2, kSize = 1u << 3;

// A message of one side: its type and body as the peer has it on the wire.
struct Pending_t {
    DWORD type;
    std::string wire;
};

enum Fault_t { FAULT_NONE, FAULT_CRC1, FAULT_CRC2, FAULT_FLIP, FAULT_SEQ };

// A record the peer writes: its header's type and announced size, the body
// bytes put on the stream (written, padded; fewer when the body is cut off
// by the input's end), and a fault that spoils one checksum, flips a
// ciphertext bit or skews the sequence number.
struct RecordSpec_t {
    DWORD type, announced, written;
    bool complete;
    Fault_t fault;
    int flipBit, seqOffset;
    std::string body;
};

// The record an operation describes: type, size and fault bytes, then up
// to 32 body bytes.
inline RecordSpec_t ReadRecord(CInput& in) {
    BYTE t = in.Byte(), l = in.Byte(), f = in.Byte();
    RecordSpec_t r = {};
    int kind = t % 16;
    if (kind < 8)
        r.type = kAppTypes[kind];
    else if (kind == 8)
        r.type = MM_TYPE_KEEPALIVE;
    else if (kind == 9)
        r.type = MM_TYPE_PING_REQUEST;
    else if (kind == 10)
        r.type = MM_TYPE_PING_REPLY;
    else if (kind == 11) {
        DWORD d = in.Dword();
        r.type = ((d & 0x01000000) ? 0x02000000u : 0x01000000u) | (d & 0x00FFFFFF);
    } else if (kind == 12)
        r.type = in.Dword();
    else
        r.type = kAppTypes[t >> 5];
    r.complete = true;
    if (l < 192) {
        r.announced = l;
    } else if (l < 240) {
        r.announced = (l - 191u) * 16u;
    } else if (l < 252) {
        r.announced = (l - 239u) * 341u;
    } else if (l < 254) {  // never completes: the body the peer starts is cut off by the input's end
        r.announced = 65537 + in.Dword() % (MM_MAX_MESSAGE_SIZE - 65536);
        r.complete = false;
    } else if (l == 254) {
        r.announced = MM_MAX_MESSAGE_SIZE;  // the largest accepted, equally cut off
        r.complete = false;
    } else {
        r.announced = MM_MAX_MESSAGE_SIZE + 1 + in.Dword() % (0xFFFFFFFFu - MM_MAX_MESSAGE_SIZE);
        r.complete = false;
    }
    if (IsControl(r.type) || r.announced > MM_MAX_MESSAGE_SIZE)
        r.written = 0;
    else if (r.complete)
        r.written = Padded(r.announced);
    else
        r.written = std::min<DWORD>(Padded(r.announced), 8 * (1 + t % 64));
    r.fault = f >= 224 ? static_cast<Fault_t>(FAULT_CRC1 + (f - 224) % 4) : FAULT_NONE;
    r.flipBit = f;
    r.seqOffset = ((f >> 2) & 7) == 7 ? -1 : 1 + ((f >> 2) & 7);
    r.body = in.Body(std::min<DWORD>(r.written, r.announced));
    r.body.resize(r.written, '\0');
    return r;
}

// Told of every application record the peer reads from the manager, with
// the bytes it took on the wire (header and padded body).
class IPeerReader {
public:
    virtual void AppRecordRead(DWORD wireBytes) = 0;

protected:
    ~IPeerReader() {}
};

class CPeer {
public:
    CPeer(bool structured, bool retry, IPeerReader* pReader)
        : m_bStructured(structured), m_bRetry(retry), m_pReader(pReader) {}

    void SetVersion(DWORD version) { m_Version = version; }
    bool OldFormat() const { return m_Version < MM_VERSION_CURRENT; }

    // --- What the peer writes.
    bool Keyed() const { return m_bSessionKeyed; }
    // A record that fails or never completes went out: no more records.
    bool StreamEnded() const { return m_bStreamEnded; }
    size_t Waiting() const { return m_Pending.size(); }
    size_t Fed() const { return m_Fed; }
    size_t StreamLength() const { return m_StreamLen; }
    std::deque<Event_t>& Events() { return m_Events; }
    // The next n waiting bytes, as the manager is given them.
    std::string Take(size_t n) {
        std::string s = m_Pending.substr(0, n);
        m_Pending.erase(0, n);
        m_Fed += s.size();
        return s;
    }

    // The negotiate records (some with isLast 0, then one with 1) and the
    // connect record the input describes; one of them may be spoiled.
    void Handshake(CInput& in) {
        BYTE shape = in.Byte();
        int extra = shape & 3;
        int faultAt = -1;
        Fault_t fault = FAULT_NONE;
        if (shape >= 0xC0) {
            const Fault_t kinds[3] = {FAULT_CRC1, FAULT_FLIP, FAULT_SEQ};
            faultAt = (shape >> 2) % (extra + 2);
            fault = kinds[shape % 3];
            if (fault == FAULT_SEQ && faultAt == 0) faultAt = 1;  // the first record sets the count
        }
        m_SeqOut = in.Dword();
        for (BYTE& b : m_OurHalf) b = in.Byte();
        m_Lcg = m_SeqOut ^ 0xA5A5A5A5u;
        for (int i = 0; i <= extra; i++) {
            MMNegotiateMessage_t neg = {};
            neg.version = m_Version;
            neg.reserved1 = Lcg();
            neg.isLast = i == extra ? 1 : 0;
            neg.reserved2 = Lcg();
            AppendHandshakeRecord(&neg, false, i == faultAt ? fault : FAULT_NONE, static_cast<int>(Lcg() % 192),
                                  1 + shape % 5);
        }
        MMConnectMessage_t con = {};
        memcpy(con.sessionKey, m_OurHalf, 8);
        con.reserved[0] = Lcg();
        con.reserved[1] = Lcg();
        AppendHandshakeRecord(&con, true, extra + 1 == faultAt ? fault : FAULT_NONE, static_cast<int>(Lcg() % 192),
                              1 + shape % 5);
    }

    // A header and body (or a control message) enciphered with the session
    // key, which must be known.
    void AppendRecord(const RecordSpec_t& record) {
        if (m_bStreamEnded) return;
        FUZZ_CHECK(m_bSessionKeyed);
        DWORD type = record.type, announced = record.announced, written = record.written;
        Fault_t fault = record.fault;
        int flipBit = record.flipBit, seqOffset = record.seqOffset;
        const std::string& body = record.body;
        bool control = IsControl(type);
        bool huge = !control && announced > MM_MAX_MESSAGE_SIZE;
        bool complete = !control && !huge && written == Padded(announced);
        MMHeader_t h = {};
        h.size = announced;
        h.type = type;
        h.reserved = Lcg();
        h.sequenceNumber = m_SeqOut++ + (fault == FAULT_SEQ ? static_cast<DWORD>(seqOffset) : 0);
        std::string wire(24 + written, '\0');
        memcpy(&wire[24], body.data(), written);
        HPartialHash hash = g_pCRC->Start();
        g_pCRC->Append(hash, &h, 24);
        if (!control) g_pCRC->Append(hash, &wire[24], static_cast<int>(written));
        g_pCRC->Finish(hash, &h.crcBody);
        // crcHeader covers crcBody: a wrong crcBody is written before it.
        if (fault == FAULT_CRC2) h.crcBody ^= 1u << (flipBit % 32);
        h.crcHeader = Crc(&h, 24);
        if (fault == FAULT_CRC1) h.crcHeader ^= 1u << (flipBit % 32);
        memcpy(&wire[0], &h, 24);
        m_Session.Encrypt(reinterpret_cast<unsigned char*>(&wire[0]), static_cast<int>(wire.size()));
        bool flipBody = fault == FAULT_FLIP && written > 0;
        if (fault == FAULT_FLIP) {
            size_t at = flipBody ? 24 + static_cast<size_t>(flipBit) % written : static_cast<size_t>(flipBit) % 24;
            wire[at] ^= static_cast<char>(1 << (flipBit % 8));
        }
        m_Pending += wire;
        size_t start = m_StreamLen;
        m_StreamLen += wire.size();

        Event_t ev = {};
        ev.end = start + 24;
        ev.type = type;
        bool headerFault = fault == FAULT_CRC1 || fault == FAULT_SEQ || (fault == FAULT_FLIP && !flipBody) ||
                           (control && fault == FAULT_CRC2);
        DWORD headerMask = fault == FAULT_SEQ ? kSequence : headerFault ? kChecksum : 0;
        if (control) {
            ev.kind = EV_CONTROL;
            ev.errMask = headerMask;
            ev.pingReplies = type == MM_TYPE_PING_REQUEST ? 1 : (type & 1) ? 2 : 0;
            m_Events.push_back(ev);
            if (headerMask) m_bStreamEnded = true;
            return;
        }
        ev.kind = EV_HEADER;
        ev.padded = huge ? 0 : Padded(announced);
        // Checksum and sequence are checked before the size; when several are
        // wrong any of their reasons will do.
        ev.errMask = headerMask | (huge ? kSize : 0);
        m_Events.push_back(ev);
        if (ev.errMask || !complete) {
            m_bStreamEnded = true;  // the connection ends here, or the body never completes
            return;
        }
        Event_t done = {};
        done.end = start + wire.size();
        done.kind = EV_BODY;
        done.type = type;
        done.errMask = (fault == FAULT_CRC2 || flipBody) ? kChecksum : 0;
        done.body = body.substr(0, announced);
        m_Events.push_back(done);
        if (done.errMask) m_bStreamEnded = true;
    }

    // --- What the peer reads.
    void Received(const void* data, int length) {
        m_Out.append(static_cast<const char*>(data), static_cast<size_t>(length));
    }
    // One of our messages will be on the wire after the ones expected before.
    void Expect(DWORD type, const std::string& body) { m_Sent.push_back({type, body}); }
    // The last one expected will not be (it went to an unknown connection).
    void Unexpect() { m_Sent.pop_back(); }
    bool AllSeen() const { return m_Sent.empty(); }
    int Negotiates() const { return m_MgrNegotiates; }
    DWORD Records() const { return m_MgrSeq; }
    bool ManagerKeyKnown() const { return m_bMgrKeyKnown; }
    int PingRequests() const { return m_MgrPingRequests; }
    int PingReplies() const { return m_MgrPingReplies; }
    // Ping requests read and not yet answered by a record of ours.
    int Unanswered() const { return m_MgrPingRequests - m_Answered; }
    void Answered() { m_Answered++; }

    // The manager's stream as the peer reads it: negotiate records (version
    // 512, isLast 0 while retrying, then 1), the connect record, then headers
    // and bodies under the session key, every checksum right, every sequence
    // number the next one, and the application bodies those expected, in
    // order.
    void ParseOutput() {
        for (;;) {
            size_t avail = m_Out.size() - m_OutPos;
            if (avail < 24) break;
            const unsigned char* p = reinterpret_cast<const unsigned char*>(m_Out.data() + m_OutPos);
            if (!m_bMgrKeyKnown) {
                ParseHandshakeRecord(p);
                continue;
            }
            if (!m_bStructured) {
                m_OutPos = m_Out.size();  // the raw peer knows no key half: the rest is not read
                continue;
            }
            if (!ParseRecord(p, avail)) break;
        }
        if (m_OutPos > 65536) {
            m_Out.erase(0, m_OutPos);
            m_OutPos = 0;
        }
    }

    // A delivered message against the body the peer sent; from an older peer
    // the 12-byte reference is rebuilt (its 3 padding bytes are not looked at).
    bool DeliveredMatches(const Pending_t& p, const CMessage& m) const {
        std::string got = Bytes(m);
        if (!OldFormat()) return got == p.wire;
        DWORD classId, instanceId;
        BYTE remote;
        std::string rest;
        if (p.type == 2) {
            classId = MM_OLD_TYPE2_CLASSID;
            instanceId = Le32(p.wire, 0);
            remote = p.wire.size() > 4 && static_cast<BYTE>(p.wire[4]) == 0x98 ? 1 : 0;
            rest = Tail(p.wire, 5);
        } else {
            classId = Le32(p.wire, 0);
            instanceId = Le32(p.wire, 4);
            remote = 0;
            rest = Tail(p.wire, 8);
        }
        return got.size() == 12 + rest.size() && Le32(got, 0) == classId && Le32(got, 4) == instanceId &&
               static_cast<BYTE>(got[8]) == remote && got.compare(12, std::string::npos, rest) == 0;
    }

private:
    DWORD Lcg() { return m_Lcg = m_Lcg * 1103515245u + 12345u; }

    void AppendHandshakeRecord(void* pRecord, bool connect, Fault_t fault, int flipBit, int seqOffset) {
        if (m_bStreamEnded) return;
        // Negotiate and connect records share the places of crc (16) and sequenceNumber (20).
        MMNegotiateMessage_t* rec = static_cast<MMNegotiateMessage_t*>(pRecord);
        rec->crc = 0;
        rec->sequenceNumber = m_SeqOut++ + (fault == FAULT_SEQ ? static_cast<DWORD>(seqOffset) : 0);
        rec->crc = Crc(rec, 24);
        if (fault == FAULT_CRC1) rec->crc ^= 1u << (flipBit % 32);
        std::string wire(reinterpret_cast<const char*>(rec), 24);
        SetupCipher().Encrypt(reinterpret_cast<unsigned char*>(&wire[0]), 24);
        if (fault == FAULT_FLIP) wire[static_cast<size_t>(flipBit / 8)] ^= static_cast<char>(1 << (flipBit % 8));
        m_Pending += wire;
        m_StreamLen += 24;
        Event_t ev = {};
        ev.end = m_StreamLen;
        ev.kind = connect ? EV_CONNECT : EV_NEGOTIATE;
        ev.isLast = !connect && rec->isLast != 0;
        ev.errMask = fault == FAULT_NONE ? 0 : fault == FAULT_SEQ ? kSequence : kChecksum;
        m_Events.push_back(ev);
        if (fault != FAULT_NONE) m_bStreamEnded = true;
    }

    // A negotiate record, or the connect record after the last negotiate one.
    void ParseHandshakeRecord(const unsigned char* p) {
        MMNegotiateMessage_t rec;
        SetupCipher().Decrypt(p, reinterpret_cast<unsigned char*>(&rec), 24);
        DWORD crc = rec.crc;
        rec.crc = 0;
        FUZZ_CHECK(Crc(&rec, 24) == crc);
        FUZZ_CHECK(rec.sequenceNumber == m_MgrSeq);
        m_MgrSeq++;
        m_OutPos += 24;
        if (!m_bMgrSawLast) {
            FUZZ_CHECK(rec.version == MM_VERSION_CURRENT);
            FUZZ_CHECK(rec.isLast == 0 || rec.isLast == 1);
            if (m_MgrNegotiates == 0) FUZZ_CHECK(rec.isLast == (m_bRetry ? 0u : 1u));
            m_MgrNegotiates++;
            m_bMgrSawLast = rec.isLast == 1;
            return;
        }
        MMConnectMessage_t con;
        memcpy(&con, &rec, 24);
        m_bMgrKeyKnown = true;
        if (!m_bStructured) return;
        BYTE key[8];
        for (int i = 0; i < 8; i++) key[i] = con.sessionKey[i] ^ m_OurHalf[i];
        m_Session.SetKey(key);
        m_bSessionKeyed = true;
    }

    // A record under the session key; false while its body is incomplete.
    bool ParseRecord(const unsigned char* p, size_t avail) {
        MMHeader_t h;
        m_Session.Decrypt(p, reinterpret_cast<unsigned char*>(&h), 24);
        MMHeader_t zero = h;
        zero.crcHeader = 0;
        FUZZ_CHECK(Crc(&zero, 24) == h.crcHeader);
        FUZZ_CHECK(h.sequenceNumber == m_MgrSeq);
        zero.crcBody = 0;
        if (IsControl(h.type)) {
            FUZZ_CHECK(h.size == 0);
            FUZZ_CHECK(Crc(&zero, 24) == h.crcBody);
            FUZZ_CHECK(h.type == MM_TYPE_KEEPALIVE || h.type == MM_TYPE_PING_REQUEST || h.type == MM_TYPE_PING_REPLY);
            if (h.type == MM_TYPE_PING_REQUEST) m_MgrPingRequests++;
            if (h.type == MM_TYPE_PING_REPLY) m_MgrPingReplies++;
            m_MgrSeq++;
            m_OutPos += 24;
            return true;
        }
        FUZZ_CHECK(h.size <= MM_MAX_MESSAGE_SIZE);
        DWORD padded = Padded(h.size);
        if (avail < 24 + static_cast<size_t>(padded)) return false;
        std::string body(padded, '\0');
        m_Session.Decrypt(p + 24, reinterpret_cast<unsigned char*>(&body[0]), static_cast<int>(padded));
        HPartialHash hash = g_pCRC->Start();
        g_pCRC->Append(hash, &zero, 24);
        g_pCRC->Append(hash, body.data(), static_cast<int>(padded));
        DWORD crcBody;
        g_pCRC->Finish(hash, &crcBody);
        FUZZ_CHECK(crcBody == h.crcBody);
        for (DWORD i = h.size; i < padded; i++) FUZZ_CHECK(body[i] == 0);
        body.resize(h.size);
        FUZZ_CHECK(!m_Sent.empty());
        FUZZ_CHECK(m_Sent.front().type == h.type);
        FUZZ_CHECK(WireMatchesSent(h.type, m_Sent.front().wire, body));
        m_Sent.pop_front();
        m_MgrSeq++;
        m_OutPos += 24 + padded;
        m_pReader->AppRecordRead(24 + padded);
        return true;
    }

    // What the older format makes of a body we sent (the reference
    // shortened); the flag byte of type 2 is checked where isRemote is a
    // plain 0 or 1.
    bool WireMatchesSent(DWORD type, const std::string& sent, const std::string& wire) const {
        if (!OldFormat()) return wire == sent;
        std::string ref = sent.size() < 12 ? std::string(12, '\0') : sent.substr(0, 12);
        std::string rest = sent.size() < 12 ? sent : sent.substr(12);
        if (type == 2) {
            if (wire.size() != 5 + rest.size() || wire.compare(0, 4, ref, 4, 4) != 0) return false;
            BYTE flag = static_cast<BYTE>(wire[4]);
            if (ref[8] == 0 && flag != 0xF3) return false;
            if (ref[8] == 1 && flag != 0x98) return false;
            if (flag != 0xF3 && flag != 0x98) return false;
            return wire.compare(5, std::string::npos, rest) == 0;
        }
        return wire.size() == 8 + rest.size() && wire.compare(0, 8, ref, 0, 8) == 0 &&
               wire.compare(8, std::string::npos, rest) == 0;
    }

    bool m_bStructured;
    bool m_bRetry;
    IPeerReader* m_pReader;  // not owned
    DWORD m_Version = MM_VERSION_CURRENT;
    DWORD m_Lcg = 1;

    // The stream to the manager: bytes [m_Fed, m_StreamLen) wait in m_Pending.
    std::string m_Pending;
    size_t m_Fed = 0, m_StreamLen = 0;
    std::deque<Event_t> m_Events;
    DWORD m_SeqOut = 0;  // sequence number of the peer's next record
    bool m_bStreamEnded = false;
    BYTE m_OurHalf[8] = {};
    CIceKey m_Session;
    bool m_bSessionKeyed = false;

    // The manager's stream.
    std::string m_Out;
    size_t m_OutPos = 0;
    DWORD m_MgrSeq = 0;
    int m_MgrNegotiates = 0;
    bool m_bMgrSawLast = false, m_bMgrKeyKnown = false;
    int m_MgrPingRequests = 0, m_MgrPingReplies = 0, m_Answered = 0;
    std::deque<Pending_t> m_Sent;  // our messages not yet seen on the wire, in submission order
};

}  // namespace mmfuzz

#endif
