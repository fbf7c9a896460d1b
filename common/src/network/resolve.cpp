// The resolver's thread body: the system resolver's answers in its order,
// one callback.
#include "common/src/network/resolve.h"

#include "common/src/cbase.h"
#include "common/src/network/tcpipsocket.h"

CResolveDNS::CResolveDNS(const char* address, IResolveDNSCallback* pCallback)
    : m_Address(address), m_pCallback(pCallback) {
    OS_ASSERT(pCallback != nullptr);
}

CResolveDNS::~CResolveDNS() {
    // Waits for a lookup still blocked in the system resolver: no callback
    // may arrive after the owner has let go of us.
    if (IsThreadPresent()) EndThread();
}

void CResolveDNS::Start() { StartThread(OS_THREAD_PRIORITY_NORMAL); }

void CResolveDNS::ThreadEntry(CSignal&) {
    CVector<CString> ips;
    if (!TCPIP_ResolveAll(m_Address.Ptr(), &ips)) {
        m_pCallback->ResolveFailed();
        return;
    }
    Log_PrintAll("CResolveDNS: ip = %s", ips[0].Ptr());
    m_pCallback->ResolveCompleteAll(ips);
}
