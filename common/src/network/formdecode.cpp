// DecodeURL replaces "+" first, then each escape of its table over the whole
// text in turn, then "%25". One pass gives the same text because no step can
// make or unmake another step's match: every escape is "%" and two hex
// digits, so two never overlap, and no decoded character is "%" or a hex
// digit, so none joins a later match; "%25" goes last, so the "%" it yields
// never starts an escape ("%2541" is "%41").
#include "common/src/network/formdecode.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace {

// The bytes DecodeURL gets back from "%XY" ("%25" among them): each is the
// byte 0xXY itself.
constexpr char kDecodedBytes[] = "$&+,/:;=?@ !\"<>#{}|\\^~[]`%";

struct DecodedTable {
    bool decoded[256];
    constexpr DecodedTable() : decoded() {
        for (const char* p = kDecodedBytes; *p != 0; p++) decoded[static_cast<unsigned char>(*p)] = true;
    }
};
constexpr DecodedTable kTable;

// Upper-case hex only: "%2b" stays as it is.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes the decoding of text[0, length) to out (room for length bytes);
// the bytes written.
size_t DecodeInto(const char* text, size_t length, char* out) {
    char* o = out;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && length - i > 2) {
            int high = HexDigit(text[i + 1]);
            int low = HexDigit(text[i + 2]);
            if (high >= 0 && low >= 0 && kTable.decoded[high * 16 + low]) {
                c = static_cast<char>(high * 16 + low);
                i += 2;
            }
        }
        *o++ = c;
    }
    return static_cast<size_t>(o - out);
}

// The text's length up to its first zero byte, short enough for a CString.
size_t TextLength(const char* text, size_t length) {
    if (text == nullptr || length == 0) return 0;
    length = strnlen(text, length);
    OS_ASSERTMSG(length < static_cast<size_t>(INT_MAX), "form text of %zu bytes", length);
    return length;
}

// s becomes the decoding of text[0, length), through one scratch array.
void DecodeTo(CString& s, const char* text, size_t length) {
    char* out = s.GetBuffer(static_cast<int>(length + 1));
    out[DecodeInto(text, length, out)] = 0;
    s.ReleaseBuffer();
}

// Whether text holds more than limit pieces as CString::Split("&") cuts them
// (a trailing "&" ends the last piece rather than starting an empty one).
// Reading stops once past the limit: *read is how far it went.
bool MorePiecesThan(const char* text, size_t length, long long limit, size_t* read) {
    *read = length;
    if (length == 0) return limit < 0;
    const char* end = text + length;
    long long pieces = 0;
    for (const char* p = text; p != end; p++) {
        p = static_cast<const char*>(memchr(p, '&', static_cast<size_t>(end - p)));
        if (p == nullptr) break;
        if (++pieces > limit) {
            *read = static_cast<size_t>(p + 1 - text);
            return true;
        }
    }
    if (text[length - 1] != '&') pieces++;
    return pieces > limit;
}

// Writes the pieces into the field set in text order with DecodeURL's
// outcome. DecodeURL first merges pieces by their raw name (first place,
// last value), then writes the decoded pairs in that order; for a decoded
// name the raw spelling first seen last thus wins, with its last value,
// even over a later piece of an older spelling ("a+b=1&a%20b=2&a+b=3" gives
// "a b" = "2"). So each entry remembers the spelling that wins so far, and
// only names seen in several spellings keep the set of those spellings.
class FieldWriter {
public:
    FieldWriter(const char* text, CAssocArray<CString, CString>& fields)
        : m_Text(text), m_Fields(fields), m_Winners(static_cast<size_t>(fields.Count())) {}

    void Put(size_t keyStart, size_t keyLength, size_t valueStart, size_t valueLength) {
        // Short keys reuse one CString; a long one is not kept past its piece.
        std::optional<CString> longKey;
        if (keyLength > kShortKey) longKey.emplace();
        CString& key = longKey ? *longKey : m_Key;
        DecodeTo(key, m_Text + keyStart, keyLength);
        // A new name costs the insertion's look-up only (the common case of
        // a big body), one met before a second one for its index.
        int count = m_Fields.Count();
        CString& value = m_Fields[key];
        bool added = m_Fields.Count() > count;
        if (added) m_Winners.emplace_back();
        Spelling& winner = m_Winners[static_cast<size_t>(added ? count : m_Fields.FindKey(key))];
        std::string_view spelling(m_Text + keyStart, keyLength);
        if (winner.length == kNone) {
            winner.start = static_cast<uint32_t>(keyStart);
            winner.length = static_cast<uint32_t>(keyLength);
        } else if (View(winner) != spelling) {
            bool several = (winner.length & kSeveral) != 0;
            // An older spelling: the newer one's last value stays.
            if (several && m_Seen.count(spelling) > 0) return;
            // A new spelling: its first place is the latest one.
            if (!several) m_Seen.insert(View(winner));
            m_Seen.insert(spelling);
            winner.start = static_cast<uint32_t>(keyStart);
            winner.length = static_cast<uint32_t>(keyLength) | kSeveral;
        }
        DecodeTo(value, m_Text + valueStart, valueLength);
    }

private:
    static constexpr size_t kShortKey = 4096;
    static constexpr uint32_t kNone = 0xFFFFFFFFu;     // no piece of this call wrote the entry yet
    static constexpr uint32_t kSeveral = 0x80000000u;  // flag in length: spellings are in m_Seen
    struct Spelling {
        uint32_t start = 0;
        uint32_t length = kNone;  // with kSeveral
    };
    std::string_view View(const Spelling& s) const { return std::string_view(m_Text + s.start, s.length & ~kSeveral); }

    const char* m_Text;
    CAssocArray<CString, CString>& m_Fields;
    std::vector<Spelling> m_Winners;   // by entry index
    std::set<std::string_view> m_Seen;  // ordered: no hash an attacker can flood
    CString m_Key;
};

}  // namespace

CString DecodeFormText(const char* text, size_t length) {
    length = TextLength(text, length);
    CString result;
    if (length > 0) DecodeTo(result, text, length);
    return result;
}

bool DecodeFormFields(const char* text, size_t length, CAssocArray<CString, CString>& fields, int maxFields) {
    // The "&"s before any zero byte each end a piece of the cut text: a
    // refusal reads no more of the text than it takes to count past the cap.
    size_t read = 0;
    if (text == nullptr) length = 0;
    if (MorePiecesThan(text, length, maxFields, &read) && (read == 0 || memchr(text, 0, read) == nullptr))
        return false;
    length = TextLength(text, length);
    if (MorePiecesThan(text, length, maxFields, &read)) return false;
    // Each piece: its name up to its first "=", its value up to a second one.
    FieldWriter writer(text, fields);
    size_t start = 0;
    while (start < length) {
        const char* amp = static_cast<const char*>(memchr(text + start, '&', length - start));
        size_t end = amp == nullptr ? length : static_cast<size_t>(amp - text);
        const char* eq = static_cast<const char*>(memchr(text + start, '=', end - start));
        if (eq != nullptr && eq > text + start) {
            size_t valueStart = static_cast<size_t>(eq - text) + 1;
            const char* second = static_cast<const char*>(memchr(text + valueStart, '=', end - valueStart));
            size_t valueEnd = second == nullptr ? end : static_cast<size_t>(second - text);
            writer.Put(start, static_cast<size_t>(eq - text) - start, valueStart, valueEnd - valueStart);
        } else if (eq == nullptr && end > start) {
            writer.Put(start, end - start, end, 0);
        }
        start = end + 1;
    }
    return true;
}
