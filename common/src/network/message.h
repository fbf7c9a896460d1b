// CMessage: one typed message of the message layer, a byte buffer and its
// type. What the connections frame and queue, and what the callbacks and
// RecvMessage hand out.
#ifndef NB_COMMON_NETWORK_MESSAGE_H
#define NB_COMMON_NETWORK_MESSAGE_H

#include "common/src/datatypes/buffer.h"

// A value object; whoever creates it owns it.
class CMessage : public CBuffer {
public:
    CMessage() : m_Type(0) {}
    explicit CMessage(DWORD type) : m_Type(type) {}
    // Reserves size bytes of capacity.
    CMessage(DWORD type, DWORD size) : m_Type(type) {
        if (size > 0) Resize(static_cast<int>(size));
    }
    CMessage(const CMessage& msg) : CBuffer(msg), m_Type(msg.m_Type) {}
    ~CMessage() override {}
    CMessage& operator=(const CMessage& msg) {
        CBuffer::operator=(msg);
        m_Type = msg.m_Type;
        return *this;
    }

    DWORD GetType() const { return m_Type; }
    void SetType(DWORD type) { m_Type = type; }

private:
    DWORD m_Type;
};

#endif
