#include "lobby/server/proxycore.h"

#include <climits>
#include <cstring>

#include "common/src/cbase.h"
#include "common/src/datatypes/mutex.h"
#include "lobby/server/countedlock.h"
#include "common/src/network/tcpipsocket.h"

namespace {

// Packets in a row to one destination leave in one send up to this many bytes.
const int kRunBytes = 65536;

// What a limited line adds for the lines it stands for.
CString MoreText(int more) { return more > 0 ? Sprintf(" (%d more)", more) : CString(); }

int ReadInt(const void* p) {
    int v;
    memcpy(&v, p, 4);
    return v;
}

}  // namespace

namespace {

ProxyLimits_t QueueLimits(int maxQueue, int graceMs) {
    ProxyLimits_t limits;
    limits.maxQueue = maxQueue;
    limits.maxQueueGraceMs = graceMs;
    return limits;
}

}  // namespace

CProxyCore::CProxyCore(IProxyTransport* pTransport, HMutex hLock, int maxQueue, int graceMs)
    : CProxyCore(pTransport, hLock, nullptr, QueueLimits(maxQueue, graceMs)) {}

CProxyCore::CProxyCore(IProxyTransport* pTransport, HMutex hLock, RelayStats_t* pStats, const ProxyLimits_t& limits)
    : CProxyCore(pTransport, hLock, pStats, limits, nullptr) {}

CProxyCore::CProxyCore(IProxyTransport* pTransport, HMutex hLock, RelayStats_t* pStats, const ProxyLimits_t& limits,
                       CRelayShared* pShared)
    : m_pTransport(pTransport),
      m_hLock(hLock),
      m_pOwnShared(pShared ? nullptr : new CRelayShared(hLock, limits.maxKeys, limits.keyLifetimeMs)),
      m_pShared(pShared ? pShared : m_pOwnShared.get()),
      m_Limits(Checked(limits)),
      m_pStats(pStats ? pStats : &m_OwnStats),
      m_AwaitingLogin(&CNatClient::loginLink),
      m_Incomplete(&CNatClient::packetLink),
      m_RatePaused(&CNatClient::rateLink),
      m_MemoryPaused(&CNatClient::memoryLink),
      m_TotalPaused(&CNatClient::totalLink),
      m_Backlogged(&CNatClient::backlogLink),
      m_ShardPaused(&CNatClient::shardLink),
      m_Refeeding(&CNatClient::refeedLink),
      m_Streams(&CNatClient::streamLink) {
    OS_ASSERT(pTransport != nullptr && hLock != nullptr);
    // Without a rate the tokens never run out: the receive path's one
    // subtraction per block stays, and its test never fires.
    m_FullTokens = m_Limits.maxClientRate > 0 ? m_Limits.maxClientBurst : kProxyUnlimitedTokens;
    // With a cap the first block draws the shard's first chunk; until the
    // first interval every client may send at the whole cap.
    m_TotalCredit = m_Limits.maxTotalRate > 0 ? 0 : kProxyUnlimitedTokens;
    m_Share = m_ShareCap = m_Limits.maxTotalRate;
    m_ShareTick = OS_GetTickCount();
}

ProxyLimits_t CProxyCore::Checked(const ProxyLimits_t& given) {
    ProxyLimits_t limits = given;
    OS_ASSERT(limits.maxQueue > 0 && limits.maxQueueGraceMs >= 0);
    OS_ASSERT(limits.loginTimeoutMs >= 0 && limits.packetTimeoutMs >= 0 && limits.maxClientsPerAddress >= 0 &&
              limits.maxMemory > 0);
    OS_ASSERT(limits.maxClientRate >= 0 && limits.maxClientRate <= kProxyMaxClientRate && limits.maxClientBurst >= 0 &&
              limits.maxClientBurst <= kProxyMaxClientRate && limits.maxTotalRate >= 0 &&
              limits.maxTotalRate <= kProxyMaxClientRate);
    OS_ASSERT(limits.maxAuthFailures >= 0 && limits.idleTimeoutMs >= 0);
    if (limits.maxClientRate > 0 && limits.maxClientBurst == 0) limits.maxClientBurst = limits.maxClientRate;
    return limits;
}

void CProxyCore::Attach(IProxyTransport* pTransport, int shard, HMutex hLock) {
    OS_ASSERTMSG(m_Clients.empty() && shard >= 0 && shard < m_pShared->Shards() && pTransport && hLock, "Reason: %s",
                 "a core attached with clients, or to a shard that does not exist");
    m_pTransport = pTransport;
    m_Shard = shard;
    m_hLock = hLock;
}

CProxyCore::~CProxyCore() {
    PublishStats();
    for (auto& entry : m_Clients) {
        m_pStats->Add(m_pStats->bufferedBytes, -entry.second->inputCounted);
        m_pStats->Add(m_pStats->connectionsByTransport[entry.second->transport], -1);
        delete entry.second;
    }
    m_pStats->Add(m_pStats->connectionsOpen, -static_cast<int64_t>(m_Clients.size()));
    m_pShared->ShardConnections(m_Shard).fetch_sub(static_cast<int64_t>(m_Clients.size()), std::memory_order_relaxed);
    m_pStats->Add(m_pStats->clientsLoggedIn, -static_cast<int64_t>(m_LoggedIn.size()));
    m_Clients.clear();
    m_LoggedIn.clear();
}

void CProxyCore::SetKey(int uid, int key) { SetHostKey({uid, key, kProxyNoScope}); }

void CProxyCore::SetKey(int uid, int key, int scope) { SetHostKey({uid, key, scope}); }

void CProxyCore::SetHostKey(const ProxyKey_t& deposit) {
    CCountedLock lock(m_pShared->KeysLock());
    m_pShared->Keys().Deposit(&deposit, 1, OS_GetTickCount(), false);
    m_pStats->Add(m_pStats->keyDeposits);
    PublishKeys();
}

bool CProxyCore::DepositKeys(const ProxyKey_t* keys, size_t count) {
    CCountedLock lock(m_pShared->KeysLock());
    bool stored = m_pShared->Keys().Deposit(keys, count, OS_GetTickCount(), true);
    if (stored) m_pStats->Add(m_pStats->keyDeposits, count);
    PublishKeys();
    return stored;
}

bool CProxyCore::RemoveKey(int uid) {
    CCountedLock lock(m_pShared->KeysLock());
    bool removed = m_pShared->Keys().Remove(uid);
    PublishKeys();
    return removed;
}

void CProxyCore::SetTickets(std::shared_ptr<const CTicketSecrets> pTickets) {
    CCountedLock lock(m_pShared->KeysLock());
    m_pShared->Tickets().swap(pTickets);
    // The old secrets go when the last login holding them ends, outside the lock.
}

void CProxyCore::PublishKeys() {
    OS_ASSERT_HELD(m_pShared->KeysLock().h);
    m_pStats->keys.store(static_cast<int64_t>(m_pShared->Keys().Count()), std::memory_order_relaxed);
}

int CProxyCore::GetClientCount() {
    CScopedLock lock(m_hLock);
    return static_cast<int>(m_Clients.size());
}

void CProxyCore::SetNextUserID(int uid) {
    CCountedLock lock(m_pShared->IdLock());
    m_pShared->NextUserID() = uid;
}

CNatClient* CProxyCore::FindClient(int uid) {
    OS_ASSERT_HELD(m_hLock);
    auto it = m_LoggedIn.find(uid);
    if (it == m_LoggedIn.end()) return nullptr;
    // Replaced by a login on another shard: its condemnation is on its way.
    return it->second->bootRequested.load(std::memory_order_relaxed) ? nullptr : it->second;
}

void CProxyCore::ClientConnect(HConnection hConnection, const char* address, const char* name) {
    ClientConnect(hConnection, address, name, RELAY_TRANSPORT_TCP, nullptr);
}

void CProxyCore::ClientConnect(HConnection hConnection, const char* address, const char* name, int transport,
                               IProxyStream* pStream) {
    CScopedLock lock(m_hLock);
    CNatClient* pClient = new CNatClient();
    pClient->hConnection = hConnection;
    pClient->transport = transport;
    m_pStats->Add(m_pStats->connectionsByTransport[transport], 1);
    if (pStream) {
        pClient->pStream.reset(pStream);
        m_Streams.PushBack(pClient);
    }
    pClient->address = address;
    char group[64];
    pClient->addressGroup = TCPIP_AddressGroup(address, group, sizeof(group)) ? group : address;
    pClient->name = *name ? std::string(name)
                          : std::string(Sprintf("connection 0x%08x", static_cast<unsigned int>(
                                                    reinterpret_cast<uintptr_t>(hConnection))).Ptr());
    pClient->connectTick = OS_GetTickCount();
    pClient->tokens = m_FullTokens;
    pClient->tokenTick = pClient->connectTick;
    pClient->shareTokens = pClient->shareMark = m_Limits.maxTotalRate > 0 ? ShareBurst() : kProxyUnlimitedTokens;
    pClient->shareTick = pClient->connectTick;
    pClient->recvTick = pClient->connectTick;
    m_Clients[hConnection] = pClient;
    m_pStats->Add(m_pStats->connectionsOpen, 1);
    m_pShared->ShardConnections(m_Shard).fetch_add(1, std::memory_order_relaxed);
    // The relay's count, over every shard.
    Log_PrintAll("CProxyServer::ClientConnect - client count = %d",
                 static_cast<int>(RelayLoad(m_pStats->connectionsOpen)));
    if (AdmitAddress(pClient)) {
        m_AwaitingLogin.PushBack(pClient);
    } else {
        m_pTransport->Drop(hConnection);
        Condemn(pClient, RELAY_CONDEMN_CAUSES);
    }
}

void CProxyCore::ClientDisconnect(HConnection hConnection) {
    CScopedLock lock(m_hLock);
    auto found = m_Clients.find(hConnection);
    if (found != m_Clients.end()) {
        CNatClient* pClient = found->second;
        int held = pClient->log.HeldBack();
        if (held > 0) Log_PrintAll("CProxyServer: %d repeated lines of this client were not logged", held);
        Condemn(pClient, RELAY_CONDEMN_CAUSES);
        ReleaseAddress(pClient);
        if (pClient->pStream) pClient->pStream->Gone(pClient);
        m_Streams.Remove(pClient);
        m_pStats->Add(m_pStats->connectionsByTransport[pClient->transport], -1);
        pClient->in.Empty();
        CountInput(pClient);
        delete pClient;
        m_Clients.erase(found);
        m_pStats->Add(m_pStats->connectionsOpen, -1);
        m_pShared->ShardConnections(m_Shard).fetch_sub(1, std::memory_order_relaxed);
    }
    Log_PrintAll("CProxyServer::ClientDisconnect - client count = %d",
                 static_cast<int>(RelayLoad(m_pStats->connectionsOpen)));
}

void CProxyCore::ClientData(HConnection hConnection, void* data, int length) {
    CScopedLock lock(m_hLock);
    auto found = m_Clients.find(hConnection);
    OS_ASSERTMSG(found != m_Clients.end(), "data for a connection that was never announced");
    CNatClient* pClient = found->second;
    if (pClient->error) return;
    // The rates' whole cost while a client stays within them: its own, its
    // share of the total and the shard's credit of the total.
    pClient->tokens -= length;
    pClient->shareTokens -= length;
    m_TotalCredit -= length;
    // A clock read per block only when something will look at it.
    if (m_Limits.idleTimeoutMs > 0) pClient->recvTick = OS_GetTickCount();
    if (pClient->pStream) return StreamData(pClient, static_cast<char*>(data), length);
    Feed(pClient, data, length);
}

void CProxyCore::StreamData(CNatClient* pClient, char* data, int length) {
    char held[4];
    int heldLength = 0;
    if (pClient->pStream->Data(this, pClient, data, length, held, &heldLength)) {
        // Frame headers and control frames were paid for above; a block
        // that fed no packet still pauses a client over its rate.
        if (!pClient->error && pClient->moveTo < 0 && OverDrawn(pClient)) OverRate(pClient);
        return;
    }
    // A relay client after all: from now on exactly like one.
    pClient->pStream.reset();
    m_Streams.Remove(pClient);
    if (heldLength > 0) Feed(pClient, held, heldLength);
    if (!pClient->error && pClient->moveTo < 0) Feed(pClient, data, length);
}

void CProxyCore::StreamDrop(CNatClient* pClient, int cause) {
    if (pClient->error) return;
    DropClient(pClient, cause);
    DropInput(pClient);
}

void CProxyCore::StreamEnd(CNatClient* pClient, int cause) {
    if (pClient->error) return;
    m_pTransport->Drop(pClient->hConnection);
    Condemn(pClient, cause);
    DropInput(pClient);
}

void CProxyCore::StreamTransport(CNatClient* pClient, int transport) {
    m_pStats->Add(m_pStats->connectionsByTransport[pClient->transport], -1);
    m_pStats->Add(m_pStats->connectionsByTransport[transport], 1);
    pClient->transport = transport;
}

void CProxyCore::CloseStreams() {
    CScopedLock lock(m_hLock);
    for (CNatClient* pClient = m_Streams.Front(); pClient;) {
        CNatClient* pNext = pClient->streamLink.pNext;
        if (!pClient->error && pClient->transport >= RELAY_TRANSPORT_WS) {
            DropClient(pClient, kProxyStreamGoingAway);
            DropInput(pClient);
        }
        pClient = pNext;
    }
}

void CProxyCore::TickStreams(DWORD now) {
    if (!m_Streams.Front() || now - m_StreamScanTick < kProxyIdleScanMs) return;
    m_StreamScanTick = now;
    for (CNatClient* pClient = m_Streams.Front(); pClient;) {
        CNatClient* pNext = pClient->streamLink.pNext;
        pClient->pStream->Tick(this, pClient, now);
        pClient = pNext;
    }
}

void CProxyCore::Feed(CNatClient* pClient, void* data, int length) {
    m_pReceiving = pClient;
    CBuffer& in = pClient->in;
    int used = 0;
    pClient->bHeld = false;
    if (in.Length() == 0) {
        // Whole packets straight from the receive buffer; only a tail is kept.
        used = DispatchPackets(pClient, data, length);
        if (pClient->moveTo >= 0) return MoveOut(pClient, static_cast<char*>(data) + used, length - used);
        if (!pClient->error && used < length) in.WriteData(static_cast<char*>(data) + used, length - used);
    } else {
        if (length > 0) in.WriteData(data, length);
        CountInput(pClient);
        used = DispatchPackets(pClient, in.Ptr(), in.RemainingLength());
        in.IncrementPtr(used);
        if (pClient->moveTo >= 0) {
            std::string rest(static_cast<const char*>(in.Ptr()), static_cast<size_t>(in.RemainingLength()));
            return MoveOut(pClient, rest.data(), static_cast<int>(rest.size()));
        }
        in.EraseDataRead();
        // Packets held for a full ring are whole: they are not an overflow.
        if (in.Length() > kProxyMaxInput && !pClient->bHeld) {
            Log_PrintAll("CProxyServer: buffer overflow.");
            if (!pClient->error) DropClient(pClient, RELAY_CONDEMN_BUFFER_OVERFLOW);
        }
    }
    if (pClient->error) in.Empty();  // nothing more is read from it
    // An idle client keeps no block: thousands of them would hold 64 KiB each.
    if (in.Length() == 0) in.Release();
    CountInput(pClient);
    TrackIncomplete(pClient, used > 0);
    if (!pClient->error) {
        if (OverDrawn(pClient)) OverRate(pClient);
        // Input held over the budget: no more of it until memory is freed.
        if (in.Length() > 0 && !pClient->bHeld && OverBudget()) Pause(pClient, RELAY_PAUSE_MEMORY);
    }
    m_pReceiving = nullptr;
}

int CProxyCore::DispatchPackets(CNatClient* pClient, void* data, int length) {
    OS_ASSERT_HELD(m_hLock);
    char* bytes = static_cast<char*>(data);
    int pos = 0;
    // Data packets of a logged-in client that follow each other to the same
    // destination lie back to back here: they leave in one send, with one
    // look-up, each rewritten in place. Anything else ends the run first,
    // so every destination sees its packets in the order they came.
    Route_t run;
    bool running = false;
    int runUid = 0, runStart = 0, runPackets = 0;
    // Figures of this walk, added to the pending ones once at its end.
    uint64_t relayed = 0, relayedBytes = 0, unknown = 0, otherScope = 0;
    bool runOtherScope = false, held = false;
    // False when the run could not be handed to its shard: the walk stops
    // before it, and its packets wait, as they came, in the client's input.
    auto endRun = [&]() -> bool {
        bool delivered = true;
        if (running && run.pLocal) {
            if (SendCapped(run.pLocal, bytes + runStart, pos - runStart)) {
                relayed += static_cast<uint64_t>(runPackets);
                relayedBytes += static_cast<uint64_t>(pos - runStart);
            }
        } else if (running && runPackets > 0) {
            delivered = PushRun(pClient, run, runUid, bytes + runStart, pos - runStart, runPackets);
            if (!delivered) {
                for (int at = runStart; at < pos; at += ReadInt(bytes + at)) memcpy(bytes + at + 4, &runUid, 4);
                pos = runStart;
                held = true;
            }
        }
        running = false;
        runPackets = 0;
        return delivered;
    };
    while (length - pos >= kProxyHeaderSize && !pClient->error) {
        int size = ReadInt(bytes + pos);
        if (size > length - pos) break;  // incomplete: wait for the rest
        // One unsigned comparison catches sizes below 12 and negative ones.
        if (static_cast<unsigned int>(size) - kProxyMinPacket >
            static_cast<unsigned int>(kProxyMaxPacket - kProxyMinPacket)) {
            if (!endRun()) break;
            Log_PrintAll("CProxyServer: Invalid header sized");
            if (!pClient->error) DropClient(pClient, RELAY_CONDEMN_BAD_HEADER_SIZE);
            break;
        }
        char* packet = bytes + pos;
        int type = ReadInt(packet + 8);
        bool isData = type != PH_TYPE_AUTH && type != PH_TYPE_ECHO && type != PH_TYPE_REGISTER;
        if (isData && pClient->auth) {
            int uid = ReadInt(packet + 4);
            // A run stops at kRunBytes too: it becomes one block of the
            // destination's queue, and other senders' packets can only
            // overtake whole blocks.
            if (!running || uid != runUid || pos - runStart >= kRunBytes) {
                if (!endRun()) break;
                // None, or another match's client: dropped without a word.
                running = Lookup(pClient, uid, &run, &runOtherScope);
                runUid = uid;
                runStart = pos;
            }
            if (running) {
                memcpy(packet + 4, &pClient->uid, 4);
                runPackets++;
            } else {
                runStart = pos + size;
                (runOtherScope ? otherScope : unknown)++;
            }
            pos += size;
            continue;
        }
        if (!endRun()) break;
        HandlePacket(pClient, packet, size);
        pos += size;
        if (pClient->moveTo >= 0) break;  // what follows is walked where it goes
    }
    if (!pClient->error && !held) endRun();
    if (held) {
        pClient->bHeld = true;
        Pause(pClient, RELAY_PAUSE_SHARD);
        // Whole packets waiting for a ring are not a reason to hold memory
        // back: the ring's room alone decides when they go on.
        Resume(pClient, RELAY_PAUSE_MEMORY);
    }
    m_PendingPackets += relayed;
    m_PendingBytes += relayedBytes;
    m_PendingDropped[RELAY_DROP_UNKNOWN_DESTINATION] += unknown;
    m_PendingDropped[RELAY_DROP_OTHER_SCOPE] += otherScope;
    return pos;
}

int CProxyCore::MayLog(CNatClient* pClient, ProxyLogKind_t kind) {
    int more = 0;
    return pClient->log.Allow(kind, OS_GetTickCount(), &more) ? more : -1;
}

void CProxyCore::HandlePacket(CNatClient* pClient, void* data, int length) {
    OS_ASSERT_HELD(m_hLock);
    char* packet = static_cast<char*>(data);
    int uid = ReadInt(packet + 4);
    int type = ReadInt(packet + 8);
    switch (type) {
        case PH_TYPE_AUTH: {
            if (pClient->auth) {
                int more = MayLog(pClient, PROXY_LOG_DUPLICATE_AUTH);
                if (more >= 0) Log_PrintAll("CProxyServer: Ignoring duplicate auth request%s", MoreText(more).Ptr());
                return;
            }
            int64_t scope = kProxyNoScope;
            bool ticket = false;
            if (!Authenticate(pClient, packet, length, &scope, &ticket)) return;
            // Once per connection: a logged-in client's next attempt is a duplicate.
            Log_PrintAll("CProxyServer: Proxy auth success for %d%s", uid, ticket ? " (ticket)" : "");
            if (scope != kProxyNoScope && m_pShared->Directory()) {
                int home;
                {
                    CCountedLock control(m_pShared->ControlLock());
                    home = m_pShared->HomeFor(scope, m_Shard);
                }
                // Its match lives on another shard: it logs in there, and its
                // traffic with its match never crosses threads.
                if (home != m_Shard && pClient->paused == 0 && m_pTransport->CanMove(pClient->hConnection)) {
                    m_pStats->Add(m_pStats->authentications);
                    pClient->uid = uid;
                    pClient->scope = scope;
                    pClient->moveTo = home;
                    return;
                }
            }
            BootLocal(uid);
            m_pStats->Add(m_pStats->authentications);
            pClient->scope = scope;
            Login(pClient, uid);
            Reply(pClient, 0, PH_TYPE_AUTH);
            return;
        }
        case PH_TYPE_ECHO:
            if (SendCapped(pClient, packet, length)) m_PendingEchoes++;
            return;
        case PH_TYPE_REGISTER: {
            if (pClient->auth) return;
            if (!m_Limits.registration) {
                // No reply: the client learns nothing it could act on.
                m_pStats->Add(m_pStats->loginsRefused[RELAY_REFUSED_REGISTRATION_CLOSED]);
                int more = MayLog(pClient, PROXY_LOG_REGISTRATION_REFUSED);
                if (more >= 0) Log_PrintAll("CProxyServer: Registration refused%s", MoreText(more).Ptr());
                return;
            }
            Login(pClient, NextUserID());
            m_pStats->Add(m_pStats->registrations);
            Log_PrintAll("CProxyServer: Registration");
            Reply(pClient, pClient->uid, PH_TYPE_REGISTER);
            return;
        }
        default: {
            if (!pClient->auth) {
                m_PendingDropped[RELAY_DROP_NOT_LOGGED_IN]++;
                int more = MayLog(pClient, PROXY_LOG_NOT_LOGGED_IN);
                if (more >= 0) Log_PrintAll("CProxyServer: PH_TYPE_DATA when used not logged in%s", MoreText(more).Ptr());
                return;
            }
            Route_t route;
            bool otherScope = false;
            if (!Lookup(pClient, uid, &route, &otherScope)) {
                m_PendingDropped[otherScope ? RELAY_DROP_OTHER_SCOPE : RELAY_DROP_UNKNOWN_DESTINATION]++;
                return;
            }
            memcpy(packet + 4, &pClient->uid, 4);
            if (!route.pLocal) {
                // One packet handed over alone: a full ring loses it like a dropped one.
                if (!PushRun(pClient, route, uid, packet, length, 1)) {
                    m_PendingDropped[RELAY_DROP_UNKNOWN_DESTINATION]++;
                }
                return;
            }
            if (SendCapped(route.pLocal, packet, length)) {
                m_PendingPackets++;
                m_PendingBytes += static_cast<uint64_t>(length);
            }
            return;
        }
    }
}

bool CProxyCore::Authenticate(CNatClient* pClient, const char* packet, int length, int64_t* pScope, bool* pTicket) {
    int uid = ReadInt(packet + 4);
    std::shared_ptr<const CTicketSecrets> pTickets;
    if (length > static_cast<int>(sizeof(ProxyAuth_t))) {
        CCountedLock keys(m_pShared->KeysLock());
        pTickets = m_pShared->Tickets();
    }
    if (pTickets) {
        *pTicket = true;
        const char* text = packet + kProxyHeaderSize;
        size_t textLength = static_cast<size_t>(length - kProxyHeaderSize);
        // Past the longest ticket nothing is read: a peer's bytes cost no hashing.
        TicketResult_t result =
            textLength > kTicketMaxText ? TICKET_BAD : pTickets->Verify(uid, text, textLength, TicketClock(), pScope);
        if (result == TICKET_OK) return true;
        m_pStats->Add(m_pStats->authenticationFailures);
        int more = MayLog(pClient, PROXY_LOG_AUTH_FAILED);
        const char* why = result == TICKET_EXPIRED ? "expired" : "refused";
        if (more >= 0) Log_PrintAll("CProxyServer: Proxy ticket %s for %d%s", why, uid, MoreText(more).Ptr());
        AuthFailed(pClient, result == TICKET_EXPIRED ? RELAY_REFUSED_EXPIRED_TICKET : RELAY_REFUSED_BAD_TICKET);
        return false;
    }
    if (length != static_cast<int>(sizeof(ProxyAuth_t))) {
        m_pStats->Add(m_pStats->authenticationFailures);
        int more = MayLog(pClient, PROXY_LOG_MALFORMED_AUTH);
        if (more >= 0) Log_PrintAll("CProxyServer: Malformed auth request%s", MoreText(more).Ptr());
        AuthFailed(pClient, RELAY_REFUSED_MALFORMED);
        return false;
    }
    int key = ReadInt(packet + 12), deposited = 0;
    bool found;
    {
        CCountedLock keys(m_pShared->KeysLock());
        found = m_pShared->Keys().Find(uid, OS_GetTickCount(), &deposited, pScope);
    }
    if (!found || deposited != key) {
        m_pStats->Add(m_pStats->authenticationFailures);
        int more = MayLog(pClient, PROXY_LOG_AUTH_FAILED);
        if (more >= 0) Log_PrintAll("CProxyServer: Proxy auth failed for %d%s", uid, MoreText(more).Ptr());
        AuthFailed(pClient, RELAY_REFUSED_BAD_KEY);
        return false;
    }
    return true;
}

void CProxyCore::Login(CNatClient* pClient, int uid) {
    pClient->auth = true;
    pClient->uid = uid;
    m_LoggedIn[uid] = pClient;
    m_AwaitingLogin.Remove(pClient);
    m_pStats->Add(m_pStats->clientsLoggedIn, 1);
    Enter(pClient);
}

void CProxyCore::Condemn(CNatClient* pClient, int cause) {
    if (!pClient->error && cause < RELAY_CONDEMN_CAUSES) m_pStats->Add(m_pStats->condemned[cause]);
    pClient->error = true;
    m_AwaitingLogin.Remove(pClient);
    m_Incomplete.Remove(pClient);
    m_RatePaused.Remove(pClient);
    m_MemoryPaused.Remove(pClient);
    m_TotalPaused.Remove(pClient);
    m_Backlogged.Remove(pClient);
    m_ShardPaused.Remove(pClient);
    m_Refeeding.Remove(pClient);
    // Its connection is closed, not resumed: it leaves the gauge now.
    if (pClient->paused) m_pStats->Add(m_pStats->connectionsPaused, -1);
    pClient->paused = 0;
    auto it = m_LoggedIn.find(pClient->uid);
    if (pClient->auth && it != m_LoggedIn.end() && it->second == pClient) {
        m_LoggedIn.erase(it);
        m_pStats->Add(m_pStats->clientsLoggedIn, -1);
        Leave(pClient);
    }
}

void CProxyCore::DropClient(CNatClient* pClient, int cause) {
    // A WebSocket client hears why, unless its queue is the reason.
    if (!pClient->pStream || !pClient->pStream->Close(this, pClient, cause)) {
        m_pTransport->Drop(pClient->hConnection);
    }
    Condemn(pClient, cause);
}

int CProxyCore::NextUserID() {
    // Ids run from 2^30 up; after the largest int they start over, always
    // skipping an id some logged-in client holds, on any shard.
    CRelayDirectory* pDirectory = m_pShared->Directory();
    CCountedLock lock(m_pShared->IdLock());
    int& next = m_pShared->NextUserID();
    for (;;) {
        int uid = next;
        next = uid == INT_MAX ? kProxyFirstUserID : uid + 1;
        RelayEntry_t entry;
        if (pDirectory ? !pDirectory->Lookup(uid, &entry) : !FindClient(uid)) return uid;
    }
}

bool CProxyCore::SendCapped(CNatClient* pDest, const void* data, int length, uintptr_t lane) {
    long long hard = static_cast<long long>(m_Limits.maxQueue) * kProxyHardQueueFactor;
    int hardCap = hard > INT_MAX ? INT_MAX : static_cast<int>(hard);
    // Each sender is a lane of the destination's queue: a flood waits behind
    // the few packets of others, not the other way round.
    int64_t queued = pDest->pStream ? pDest->pStream->Send(this, pDest, data, length, m_Limits.maxQueue,
                                                           hardCap, m_Limits.maxQueueGraceMs, lane)
                                    : m_pTransport->Send(pDest->hConnection, data, length, m_Limits.maxQueue,
                                                         hardCap, m_Limits.maxQueueGraceMs, lane);
    if (queued < 0) {
        // Once per client: the client is condemned with it.
        Log_PrintAll("CProxyServer: Send queue overflow for %d", pDest->auth ? pDest->uid : 0);
        DropClient(pDest, RELAY_CONDEMN_SEND_QUEUE_OVERFLOW);
        DropInput(pDest);
        return false;
    }
    if (queued > 0) {
        if (!pDest->backlogLink.bListed) m_Backlogged.PushBack(pDest);
        // Data was waiting already: these bytes stay in memory, not just
        // pass through. Over the budget their sender is held back.
        if (queued > length && m_pReceiving && !m_pReceiving->error && OverBudget()) {
            Pause(m_pReceiving, RELAY_PAUSE_MEMORY);
        }
    }
    return true;
}

void CProxyCore::Reply(CNatClient* pClient, int uid, int type) {
    ProxyAuth_t reply = {{static_cast<int32_t>(sizeof(ProxyAuth_t)), uid, type}, 0};
    SendCapped(pClient, &reply, sizeof reply);
}
