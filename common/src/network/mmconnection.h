// The message layer's protocol, per connection: the wire records, their
// limits and codes, and CMMConnection, which runs the handshake, frames,
// enciphers and checksums messages, reassembles received ones and keeps the
// connection alive.
//
// Everything on the wire is a sequence of 24-byte records (three cipher
// blocks) and padded message bodies, enciphered with the Thin-ICE cipher:
// the handshake records with the fixed setup key, everything after them with
// the session key both ends agreed. The setup key is public, so the
// enciphering hides bytes from casual observers only; it neither
// authenticates a peer nor protects against an attacker.
//
// A connection runs only under its owner's lock (IMMConnectionOwner); it
// takes no lock of its own.
#ifndef NB_COMMON_NETWORK_MMCONNECTION_H
#define NB_COMMON_NETWORK_MMCONNECTION_H

#include <cstddef>
#include <cstdint>

#include "common/src/crypto/icekey.h"
#include "common/src/crypto/ihash.h"
#include "common/src/datatypes/vector.h"
#include "common/src/network/iconnectionmanager.h"
#include "common/src/network/message.h"
#include "common/src/timers.h"

class IMMConnectionOwner;

// Largest message body, before padding.
const DWORD MM_MAX_MESSAGE_SIZE = 10485760;
// What one connection's received messages may hold: those waiting for
// delivery plus the body being received, counted by the memory they take
// (a body grows with the bytes that arrive, not with its announced size).
// Past three quarters of it the connection is not read until delivery
// brings it under half; a peer that passes the whole (a transport that
// cannot pause) is dropped (0x20000003).
const DWORD MM_MAX_UNDELIVERED = 64u * 1024 * 1024;
// How long a send queue above its level may go without progress before the
// connection ends.
const unsigned int MM_SEND_STALL_MS = 60000;
// Protocol versions: the current one, and the older one whose application
// bodies carry a shorter object reference.
const DWORD MM_VERSION_CURRENT = 512;
// Control message types (top byte 0x01 or 0x02): they never carry a body.
const DWORD MM_TYPE_KEEPALIVE = 0x01000000;
const DWORD MM_TYPE_PING_REQUEST = 0x02000001;
const DWORD MM_TYPE_PING_REPLY = 0x02000010;
// The class id a version-511 type-2 body stands for.
const DWORD MM_OLD_TYPE2_CLASSID = 0xD06CD30B;

// Reasons this layer passes to ClientError.
enum MMReason_t {
    // A time-out: no completed handshake in time, nothing from a connected
    // peer for the idle time, or a full send queue without progress.
    MM_REASON_TIMEOUT = 0x20000000,
    MM_REASON_HANDSHAKE_TIMEOUT = MM_REASON_TIMEOUT,
    MM_REASON_CHECKSUM = 0x20000001,           // a record or body failed its checksum
    MM_REASON_SEQUENCE = 0x20000002,           // a record out of sequence
    MM_REASON_SIZE = 0x20000003,               // a body too large (announced, converted or undelivered)
    MM_REASON_UNHOOKED = 0x20000004,           // a message of a type nobody hooked
};

// Handshake state of one connection; it only ever moves forward.
enum MMStatus_t {
    STATUS_SETUP = 0,       // our negotiate record sent, none received yet
    STATUS_NEGOTIATED = 1,  // the peer's first negotiate record seen, not its last one
    STATUS_PRECONNECT = 2,  // the peer's last negotiate record seen; its connect record is next
    STATUS_CONNECTED = 3,   // session key agreed; messages flow
};

// The three records. All integers are little-endian; each checksum is the
// CRC register over the 24 plaintext bytes with the checksum field(s) 0.
struct MMNegotiateMessage_t {
    DWORD version;         // 0: the sender's protocol version
    DWORD reserved1;       // 4: random
    DWORD isLast;          // 8: 1 on the sender's last negotiate record
    DWORD reserved2;       // 12: random
    DWORD crc;             // 16
    DWORD sequenceNumber;  // 20
};
struct MMConnectMessage_t {
    BYTE sessionKey[8];    // 0: the sender's half of the session key
    DWORD reserved[2];     // 8: random
    DWORD crc;             // 16
    DWORD sequenceNumber;  // 20
};
struct MMHeader_t {
    DWORD crcHeader;       // 0: over the header with crcBody filled in
    DWORD size;            // 4: body bytes before padding
    DWORD crcBody;         // 8: over the header (both checksums 0), continued over the padded body
    DWORD type;            // 12
    DWORD reserved;        // 16: random
    DWORD sequenceNumber;  // 20
};
static_assert(sizeof(MMNegotiateMessage_t) == 24, "negotiate record is three cipher blocks");
static_assert(sizeof(MMConnectMessage_t) == 24, "connect record is three cipher blocks");
static_assert(sizeof(MMHeader_t) == 24, "message header is three cipher blocks");
static_assert(offsetof(MMNegotiateMessage_t, crc) == 16 && offsetof(MMNegotiateMessage_t, sequenceNumber) == 20,
              "negotiate record layout");
static_assert(offsetof(MMConnectMessage_t, crc) == 16 && offsetof(MMConnectMessage_t, sequenceNumber) == 20,
              "connect record layout");
static_assert(offsetof(MMHeader_t, crcBody) == 8 && offsetof(MMHeader_t, sequenceNumber) == 20,
              "message header layout");

// One connection's protocol state. Owned by the manager, which creates and
// deletes it under its lock; owns its unsent copies, its partial message and
// its timers (through the owner's timer manager); borrows its owner
// (IMMConnectionOwner). Every operation, its timer callback included, runs
// with the owner's lock held, on whichever thread acts on the connection.
class CMMConnection : public ITimerCallback {
public:
    CMMConnection(HConnection hConnection, IMMConnectionOwner* pOwner, bool retryConnect, unsigned int packetSize);
    virtual void TimerExpire(CTimer* pTimer) override;
    // Deletes the unsent copies and a partial message; destroys its timers;
    // a paused connection leaves the owner's count.
    virtual ~CMMConnection();
    CMMConnection(const CMMConnection&) = delete;
    CMMConnection& operator=(const CMMConnection&) = delete;

    // Queues a copy before the handshake completes, else frames, enciphers
    // and sends msg; msg is unchanged on return.
    void Send(CMessage& msg);
    // Consumes received bytes (deciphered in place where possible).
    void Recv(char* data, int length);
    void SetPingInterval(unsigned int sec);
    void PingEnable();
    void SendNegotiate(bool isLast);
    void SendEmptyMessage(DWORD type);
    // False when the record ended the connection.
    bool ProcessNegotiate(MMNegotiateMessage_t* pMsg);
    bool ProcessConnect(MMConnectMessage_t* pMsg);
    bool ProcessNormal(MMHeader_t* pMsg);
    // Ends the connection with reason; later input is ignored.
    void Fail(int reason);
    // (Re)starts the idle timer for the owner's current idle time-out (or
    // removes it when that is off or the connection is not connected).
    void StartIdleTimer();
    // One of its messages was taken from the owner's queue for delivery.
    void Delivered(const CMessage& msg) { m_Undelivered -= Cost(msg); }
    // The owner's Dispatch, for a paused connection: resumes the reasons
    // that passed and ends the connection when its full send queue stalled.
    void CheckPaused();

    MMStatus_t GetStatus() const { return m_Status; }
    DWORD GetVersion() const { return m_Version; }

private:
    // Verifies and consumes the sequence number of a received record.
    bool CheckSequence(DWORD sequenceNumber);
    void SendRecord(void* pRecord, IEncryption* pCipher);
    // The body of a completed message: verify, unpad, convert, queue.
    bool FinishBody();
    void StartMsgTimer(int interval);
    // Reading the connection stops while any reason holds.
    enum PauseReason_t { PAUSE_SEND = 1, PAUSE_HELD = 2 };
    void SetPaused(PauseReason_t reason, bool paused);
    // Memory its received messages hold: delivered-to-be plus the partial body.
    uint64_t Held() const;
    // After a send or a received block: pause reading when the send queue
    // and the undelivered messages passed the level.
    void CheckSendQueue();
    // The idle timer: half the idle time without arrivals asks the peer for
    // a ping reply, the whole ends the connection.
    void IdleExpired();
    // Room for more body bytes, grown in steps; false when the connection
    // ended because its received messages would hold too much.
    bool GrowBody(int more);
    // What a received message counts against the held bound.
    static DWORD Cost(const CMessage& msg);
    void RecvRecords(char* data, int length);

    // All fields are guarded by the owner's lock.
    DWORD m_ReadSize;
    CMessage* m_pReadBuffMsg;      // owned: body being received
    MMHeader_t m_pReadBuffHeader;  // the record being received (negotiate, connect or header)
    HConnection m_hConnection;     // not owned: the transport's handle
    DWORD m_SeqLocal;
    DWORD m_SeqRemote;
    CIceKey m_pSessionEncryption;  // owned
    IMMConnectionOwner* m_pOwner;  // not owned
    MMStatus_t m_Status;
    DWORD m_Version;
    bool m_PingEnabled;
    unsigned int m_PingInterval;
    unsigned int m_PingStartTicks;
    unsigned int m_PacketSize;
    bool m_RetryConnect;
    int m_ConnectTimeout;
    CVector<CMessage*> m_pSendQueue;  // owned copies
    BYTE m_SessionKey[8];
    CTimer* m_MsgTimer;               // owned through the owner's timer manager
    CTimer* m_PingTimer;              // owned through the owner's timer manager; null until pings start
    // Not in the protocol state proper.
    MMHeader_t m_ReadHeader;       // plaintext header of the body being received
    int m_BodyDeciphered;          // bytes of that body deciphered (and checksummed) so far
    HPartialHash m_hBodyCrc;       // owned: running body checksum while a body arrives, else null
    bool m_bFailed;                // ClientError was called: input is ignored
    DWORD m_Undelivered;           // memory (Cost) of this connection's messages waiting for delivery
    unsigned int m_PauseReasons;   // PauseReason_t bits; reading is paused while non-zero
    CTimer* m_IdleTimer;           // owned through the owner's timer manager; while connected with an
                                   // idle time-out, else null
    bool m_bIdleProbed;            // a ping request went out for the idle check
    uint64_t m_SendQueueBound;     // the send queue holds at most this much
};

#endif
