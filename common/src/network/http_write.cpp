// The bytes the HTTP manager sends: requests, responses, chunks and the
// interim 100 answer, each written into one block for one SendData.
#include "common/src/network/http.h"

#include <cstdio>
#include <cstring>

#include "common/src/cbase.h"
#include "common/src/network/http_internal.h"
#include "common/src/osutils.h"

namespace {

// Gives the text of the start line's version; a value outside the two known ones asserts and
// yields an empty string.
const char* VersionText(HttpVersion_t version) {
    switch (version) {
    case HTTP_1_0:
        return "HTTP/1.0";
    case HTTP_1_1:
        return "HTTP/1.1";
    }
    OS_ASSERTMSG(false, "Reason: %s", "Invalid version");
    return "";
}

void Append(CBuffer* pBytes, const CString& text) { pBytes->WriteData(text.Ptr(), text.Length()); }

// The start line's CR LF, name ": " value CR LF per field, the empty line
// that ends the head, then the body: written straight into the bytes that
// are sent, with no text built on the way.
void AppendFieldsAndBody(CBuffer* pBytes, const HttpHeader_t& header, const CBuffer& body) {
    // The 4 covers the CR LF after the start line and the empty line ending the head; each field
    // adds its name, value and 4 for ": " and CR LF. For one field "Host: a" and a 10-byte body: 4
    // + 10 + (4 + 1 + 4) = 23 bytes are reserved before any write.
    int length = 4 + body.Length();
    for (int i = 0; i < header.Count(); i++) length += header.Key(i).Length() + header.Value(i).Length() + 4;
    pBytes->CheckSize(length);
    pBytes->WriteData("\r\n", 2);
    for (int i = 0; i < header.Count(); i++) {
        Append(pBytes, header.Key(i));
        pBytes->WriteData(": ", 2);
        Append(pBytes, header.Value(i));
        pBytes->WriteData("\r\n", 2);
    }
    pBytes->WriteData("\r\n", 2);
    pBytes->WriteData(body.Data(), body.Length());
}

}  // namespace

void CHttpManager::SendRequest(HConnection hConnection, HttpVersion_t version, CString method, CString uri,
                               const HttpHeader_t& header, const CBuffer& body) {
    // The request line is the method, a blank, a slash, the uri, a blank and the version. For
    // example, method "GET" and uri "index.html" give "GET /index.html HTTP/1.1"; the CR LF comes
    // from AppendFieldsAndBody.
    const char* versionText = VersionText(version);
    CBuffer bytes;
    Append(&bytes, method);
    bytes.WriteData(" /", 2);
    Append(&bytes, uri);
    bytes.WriteByte(' ');
    bytes.WriteData(versionText, static_cast<int>(strlen(versionText)));
    AppendFieldsAndBody(&bytes, header, body);
    Transport()->SendData(hConnection, bytes.Data(), bytes.Length());
}

namespace {

void AppendStatusLine(CBuffer* pBytes, HttpVersion_t version, int code, const CString& phrase) {
    char start[32];
    // The version, the code and a trailing blank always fit the 32 bytes, and n is the count
    // written; the phrase follows unformatted, and the caller writes the CR LF.
    int n = snprintf(start, sizeof start, "%s %d ", VersionText(version), code);
    pBytes->WriteData(start, n);
    Append(pBytes, phrase);
}

}  // namespace

void CHttpManager::SendResponse(HConnection hConnection, HttpVersion_t version, int code, CString phrase,
                                const HttpHeader_t& header, const CBuffer& body) {
    CBuffer bytes;
    AppendStatusLine(&bytes, version, code, phrase);
    AppendFieldsAndBody(&bytes, header, body);
    Transport()->SendData(hConnection, bytes.Data(), bytes.Length());
}

namespace {

// At least the bytes of such a head.
int HeadSize(const CString& phrase, const HttpField_t* fields, int count) {
    // The 40 covers the version, the code, the blanks and the line ends around the phrase, so the
    // reserve is never short of the head and needs no second growth.
    int length = 40 + phrase.Length();
    for (int i = 0; i < count; i++) length += static_cast<int>(strlen(fields[i].name)) + fields[i].valueLength + 4;
    return length;
}

}  // namespace

void HttpAppendResponseHead(CBuffer* pBytes, HttpVersion_t version, int code, const CString& phrase,
                            const HttpField_t* fields, int count) {
    // Writes the head only, ending with the empty line; whatever follows in pBytes is the body.
    pBytes->CheckSize(HeadSize(phrase, fields, count));
    AppendStatusLine(pBytes, version, code, phrase);
    pBytes->WriteData("\r\n", 2);
    for (int i = 0; i < count; i++) {
        pBytes->WriteData(fields[i].name, static_cast<int>(strlen(fields[i].name)));
        pBytes->WriteData(": ", 2);
        pBytes->WriteData(fields[i].value, fields[i].valueLength);
        pBytes->WriteData("\r\n", 2);
    }
    pBytes->WriteData("\r\n", 2);
}

void CHttpManager::SendResponse(HConnection hConnection, HttpVersion_t version, int code, const CString& phrase,
                                const HttpField_t* fields, int count, const CBuffer& body) {
    // One block per sending thread, kept from answer to answer unless a
    // large body grew it.
    thread_local CBuffer t_Bytes;
    CBuffer& bytes = t_Bytes;
    bytes.Empty();
    // Head and body are reserved together so the whole answer goes out as one SendData from one
    // block.
    bytes.CheckSize(HeadSize(phrase, fields, count) + body.Length());
    HttpAppendResponseHead(&bytes, version, code, phrase, fields, count);
    bytes.WriteData(body.Data(), body.Length());
    Transport()->SendData(hConnection, bytes.Data(), bytes.Length());
    // Only a block grown past HTTP_KEEP_BODY_BLOCK is given back; smaller ones stay for the
    // thread's next answer.
    if (bytes.Capacity() > HTTP_KEEP_BODY_BLOCK) HttpReleaseBlock(bytes);
}

void CHttpManager::SendContinue(HConnection hConnection) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    // sizeof counts the terminating zero, which is not sent.
    Transport()->SendData(hConnection, kContinue, static_cast<int>(sizeof kContinue - 1));
}

void CHttpManager::SendChunk(HConnection hConnection, const CBuffer& body, bool final) {
    OS_ASSERTMSG(body.Length() > 0 || final, "Reason: %s", "an empty chunk is only the final one");
    CBuffer bytes;
    if (body.Length() > 0) {
        // The chunk's size line is in hexadecimal: a 300-byte body gives "12c\r\n", then the data,
        // then CR LF.
        CString size = Sprintf("%x\r\n", static_cast<unsigned int>(body.Length()));
        bytes.WriteData(size.Ptr(), size.Length());
        bytes.WriteData(body.Data(), body.Length());
        bytes.WriteData("\r\n", 2);
    }
    // The zero-size chunk and the empty line end the chunked body with no trailer fields.
    if (final) bytes.WriteData("0\r\n\r\n", 5);
    Transport()->SendData(hConnection, bytes.Data(), bytes.Length());
}
