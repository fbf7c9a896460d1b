// CString, the framework's one text type, with Sprintf and the small text
// helpers, and CThreadSafeAllocator, the allocator of every standard container
// the framework uses.
//
// A CString has a narrow form (one byte per character) and a wide one. The
// two convert through ISO-8859-1 done here by hand, so results never depend
// on the machine's locales: byte n is code point n, and a wide character
// above 0xFF has no narrow form (the whole narrow text then reads as question
// marks of the same length). Texts are built by the hundred per request, so
// the narrow form is held in the object (a short one costs no allocation) and
// the wide form exists only once asked for, or when the text needs it.
// A CString has no lock: one object belongs to one thread at a time, except
// that a const one may be read from several at once.
#ifndef NB_COMMON_DATATYPES_STRING_H
#define NB_COMMON_DATATYPES_STRING_H

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "common/src/heap.h"
#include "common/src/linux/platform.h"

template <class T> class CVector;
template <class K, class V> class CAssocArray;

// Container memory comes straight from the C library heap (OS_Malloc), which
// is safe from any thread; no per-type pools. Any two instances are equal.
template <class T>
class CThreadSafeAllocator {
public:
    typedef T value_type;
    typedef T* pointer;
    typedef const T* const_pointer;
    typedef T& reference;
    typedef const T& const_reference;
    typedef std::size_t size_type;
    typedef std::ptrdiff_t difference_type;
    template <class U> struct rebind { typedef CThreadSafeAllocator<U> other; };

    CThreadSafeAllocator() noexcept {}
    template <class U>
    CThreadSafeAllocator(const CThreadSafeAllocator<U>&) noexcept {}

    T* allocate(size_type n, const void* /*hint*/ = nullptr) {
        if (n > max_size()) throw std::bad_alloc();
        return static_cast<T*>(OS_Malloc(static_cast<unsigned int>(n * sizeof(T))));
    }
    void deallocate(T* p, size_type) noexcept { OS_Free(p); }

    template <class U, class... Args>
    void construct(U* p, Args&&... args) { ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...); }
    template <class U>
    void destroy(U* p) { p->~U(); }
    // Blocks are sized in the heap layer's unsigned int.
    size_type max_size() const noexcept { return 0xFFFFFFFFu / sizeof(T); }

    std::allocator<T> refallocator;
};

template <class T, class U>
bool operator==(const CThreadSafeAllocator<T>&, const CThreadSafeAllocator<U>&) { return true; }
template <class T, class U>
bool operator!=(const CThreadSafeAllocator<T>&, const CThreadSafeAllocator<U>&) { return false; }

// Formats into a new string. Output that cannot be produced in full (the C
// library refuses the arguments, or the result would be cut) stops the process.
inline class CString VSprintf(const char* fmt, va_list args);
inline class CString FormatChecked(const char* file, int line, const char* fmt, va_list args);
inline class CString Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

class CString {
public:
    typedef std::basic_string<char, std::char_traits<char>, CThreadSafeAllocator<char>> NarrowString_t;
    typedef std::basic_string<wchar_t, std::char_traits<wchar_t>, CThreadSafeAllocator<wchar_t>> WideString_t;

    CString() : m_StringW(nullptr), m_Buffer(nullptr), m_WideOnly(false), m_BufferWide(false) {}
    CString(const char* s)
        : m_StringA(CheckedText(s)), m_StringW(nullptr), m_Buffer(nullptr), m_WideOnly(false), m_BufferWide(false) {}
    CString(const wchar_t* s) : CString() {
        OS_ASSERT(s != nullptr);
        AssignWide(s, wcslen(s));
    }
    // A wide mirror is not copied: the copy builds its own when asked.
    CString(const CString& s)
        : m_StringA(s.m_StringA), m_StringW(s.m_WideOnly ? new WideString_t(s.WideHeld()) : nullptr),
          m_Buffer(nullptr), m_WideOnly(s.m_WideOnly), m_BufferWide(false) {}
    // Leaves s empty.
    CString(CString&& s) noexcept
        : m_StringA(std::move(s.m_StringA)), m_StringW(s.m_StringW.exchange(nullptr, std::memory_order_relaxed)),
          m_Buffer(nullptr), m_WideOnly(s.m_WideOnly), m_BufferWide(false) {
        s.m_StringA.clear();
        s.m_WideOnly = false;
    }
    ~CString() { delete m_StringW.load(std::memory_order_relaxed); }

    CString& operator=(const CString& s) {
        if (&s == this) return *this;
        m_StringA = s.m_StringA;
        if (s.m_WideOnly) {
            WideObject() = s.WideHeld();
            m_WideOnly = true;
        } else {
            m_WideOnly = false;
            SyncMirror();
        }
        return *this;
    }
    // Leaves s empty.
    CString& operator=(CString&& s) noexcept {
        if (&s == this) return *this;
        m_StringA = std::move(s.m_StringA);
        s.m_StringA.clear();
        delete m_StringW.exchange(s.m_StringW.exchange(nullptr, std::memory_order_relaxed), std::memory_order_relaxed);
        m_WideOnly = s.m_WideOnly;
        s.m_WideOnly = false;
        return *this;
    }
    void operator+=(const CString& s) {
        size_t added = s.m_StringA.size();
        if (!m_WideOnly && !s.m_WideOnly) {
            size_t old = m_StringA.size();
            m_StringA.append(s.m_StringA);
            WideString_t* w = m_StringW.load(std::memory_order_relaxed);
            if (w != nullptr) WidenAppend(*w, m_StringA.data() + old, added);
            return;
        }
        // Either side's character above 0xFF stays in the result.
        WideString_t& w = BecomeWideOnly();
        if (s.m_WideOnly) w.append(s.WideHeld());
        else WidenAppend(w, s.m_StringA.data(), added);
        m_StringA.append(added, '?');
    }
    void operator+=(char c) { AppendLatin1(static_cast<unsigned char>(c)); }
    void operator+=(wchar_t c) {
        if (IsLatin1(c)) {
            AppendLatin1(static_cast<unsigned char>(c));
            return;
        }
        BecomeWideOnly().push_back(c);
        m_StringA.push_back('?');
    }
    // Like every text built from pieces, the result ends at the first NUL.
    CString operator+(const CString& s) const {
        if (m_WideOnly || s.m_WideOnly) {
            WideString_t w;
            AppendWideTo(w);
            s.AppendWideTo(w);
            return CString(w.c_str());
        }
        CString r;
        r.m_StringA.reserve(m_StringA.size() + s.m_StringA.size());
        r.m_StringA.append(m_StringA).append(s.m_StringA);
        r.CutAtNul();
        return r;
    }

    int Length() const { return static_cast<int>(m_StringA.size()); }
    operator const char*() const { return m_StringA.c_str(); }
    const char* Ptr() const { return m_StringA.c_str(); }
    operator const wchar_t*() const { return Wide().c_str(); }
    const wchar_t* WPtr() const { return Wide().c_str(); }
    const char& operator[](int i) const {
        OS_ASSERT(i >= 0 && i <= Length());
        return m_StringA[static_cast<size_t>(i)];
    }
    char At(int i) const { return (*this)[i]; }
    wchar_t AtW(int i) const {
        OS_ASSERT(i >= 0 && i <= Length());
        if (!m_WideOnly) return static_cast<wchar_t>(static_cast<unsigned char>(m_StringA[static_cast<size_t>(i)]));
        return WideHeld()[static_cast<size_t>(i)];
    }

    // Texts of only ISO-8859-1 characters compare by their narrow form; one
    // with a character above 0xFF never equals one without.
    bool operator==(const CString& s) const {
        if (m_WideOnly != s.m_WideOnly) return false;
        if (!m_WideOnly) return m_StringA == s.m_StringA;
        return WideHeld() == s.WideHeld();
    }
    bool operator!=(const CString& s) const { return !(*this == s); }
    // Byte-wise order of the narrow text (unsigned bytes): the key order of
    // every CString-keyed CAssocArray.
    bool operator<(const CString& s) const { return strcmp(Ptr(), s.Ptr()) < 0; }

    // Position of s at or after start, or -1. An empty s is found at start
    // when start is not past the end. A negative start searches from 0.
    int Find(const CString& s, int start) const {
        if (start < 0) start = 0;
        size_t pos;
        if (!m_WideOnly && !s.m_WideOnly) {
            pos = m_StringA.find(s.m_StringA, static_cast<size_t>(start));
        } else if (!m_WideOnly) {
            return -1;  // s holds a character this text cannot
        } else {
            WideString_t scratch;
            pos = WideHeld().find(WideOf(s, scratch), static_cast<size_t>(start));
        }
        return pos == NarrowString_t::npos ? -1 : static_cast<int>(pos);
    }
    // length is clipped to what remains (negative: to the end); start must
    // lie in 0..Length().
    CString SubString(int start, int length) const {
        OS_ASSERTMSG(start >= 0 && start <= Length(), "SubString start %d outside 0..%d", start, Length());
        int rest = Length() - start;
        if (length < 0 || length > rest) length = rest;
        if (m_WideOnly) {
            WideString_t w(WideHeld(), static_cast<size_t>(start), static_cast<size_t>(length));
            return CString(w.c_str());
        }
        return Piece(static_cast<size_t>(start), static_cast<size_t>(length));
    }
    CString SubString2(int start, int end) const { return SubString(start, end - start); }
    // The last length characters; all of them when length exceeds Length().
    CString Right(int length) const {
        if (length > Length()) length = Length();
        if (length < 0) length = 0;
        return SubString(Length() - length, length);
    }
    CString Left(int length) const { return SubString(0, length); }
    CString Before(const CString& s) const {
        int pos = Find(s, 0);
        return pos < 0 ? CString() : SubString(0, pos);
    }
    CString After(const CString& s) const {
        int pos = Find(s, 0);
        return pos < 0 ? CString() : SubString(pos + s.Length(), -1);
    }
    CString Middle(const CString& start, const CString& end) const {
        if (Find(start, 0) < 0 || Find(end, 0) < 0) return CString();
        return After(start).Before(end);
    }

    // Non-overlapping occurrences, left to right; inserted text is never
    // searched again. An empty from leaves the text unchanged.
    CString Replace(const CString& from, const CString& to) const {
        if (from.Length() == 0) return *this;
        if (!m_WideOnly && !from.m_WideOnly && !to.m_WideOnly) {
            CString r;
            ReplaceInto(r.m_StringA, m_StringA, from.m_StringA, to.m_StringA);
            r.CutAtNul();
            return r;
        }
        WideString_t self, f, t, result;
        ReplaceInto(result, WideOf(*this, self), WideOf(from, f), WideOf(to, t));
        return CString(result.c_str());
    }

    // Pieces between delimiters: "" gives none, "a,,b," gives "a", "", "b".
    // An empty delimiter gives the whole text as one piece.
    template <class R = CVector<CString>>
    R Split(const CString& delimiter) const {
        R result;
        if (Length() == 0) return result;
        if (delimiter.Length() == 0) {
            result.AddToTail(*this);
            return result;
        }
        if (!m_WideOnly && !delimiter.m_WideOnly) {
            SplitInto(result, m_StringA, delimiter.m_StringA,
                      [this](size_t start, size_t length) { return Piece(start, length); });
            return result;
        }
        WideString_t self, d;
        const WideString_t& w = WideOf(*this, self);
        SplitInto(result, w, WideOf(delimiter, d), [&w](size_t start, size_t length) {
            return CString(WideString_t(w, start, length).c_str());
        });
        return result;
    }
    // "a=1&b=2" by "&" and "=": key to value in first-seen order; "a=b=c"
    // gives a -> b, "a" gives a -> "", pieces with an empty key are skipped.
    template <class R = CAssocArray<CString, CString>, class Pieces = CVector<CString>>
    R Split(const CString& delMajor, const CString& delMinor) const {
        R result;
        Pieces pieces = Split<Pieces>(delMajor);
        for (int i = 0; i < pieces.Count(); i++) {
            Pieces parts = pieces[i].template Split<Pieces>(delMinor);
            if (parts.Count() == 0 || parts[0].Length() == 0) continue;
            result[parts[0]] = parts.Count() >= 2 ? parts[1] : CString();
        }
        return result;
    }

    // ISO-8859-1 case mapping: A-Z and the accented capitals 0xC0-0xDE
    // (except 0xD7, the multiplication sign); anything else unchanged.
    CString ToLower() const { return MapCase(true); }
    CString ToUpper() const { return MapCase(false); }
    bool AlphaNumeric() const {
        for (char c : m_StringA) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
        }
        return true;
    }

    // Decimal number at the start (white space skipped, optional sign),
    // saturated to the int range; 0 when the text does not start with one.
    int ToInteger() const {
        long long v = ParseNumber(10, true);
        return static_cast<int>(v);
    }
    unsigned int ToUInteger() const { return static_cast<unsigned int>(ParseNumber(10, false)); }
    // Hexadecimal in either case with optional "0x"; the 32-bit pattern, so
    // "FFFFFFFF" reads -1.
    int ToHex() const { return static_cast<int>(static_cast<unsigned int>(ParseNumber(16, false))); }
    unsigned int ToUHex() const { return static_cast<unsigned int>(ParseNumber(16, false)); }
    double ToFloat() const { return strtod(Ptr(), nullptr); }

    // Scratch array of size bytes; ReleaseBuffer makes the NUL-terminated text
    // written into it the value of the string and frees it. One scratch array
    // at a time, narrow or wide.
    char* GetBuffer(int size) {
        OS_ASSERT(size > 0);
        char* buffer = static_cast<char*>(OS_Malloc(static_cast<unsigned int>(size)));
        buffer[0] = 0;
        m_Buffer = buffer;
        m_BufferWide = false;
        return buffer;
    }
    void ReleaseBuffer() {
        OS_ASSERT(m_Buffer != nullptr && !m_BufferWide);
        m_StringA = static_cast<const char*>(m_Buffer);
        OS_Free(m_Buffer);
        m_Buffer = nullptr;
        m_WideOnly = false;
        SyncMirror();
    }
    wchar_t* GetBufferW(int size) {
        OS_ASSERT(size > 0);
        wchar_t* buffer = static_cast<wchar_t*>(OS_Malloc(static_cast<unsigned int>(size * sizeof(wchar_t))));
        buffer[0] = 0;
        m_Buffer = buffer;
        m_BufferWide = true;
        return buffer;
    }
    void ReleaseBufferW() {
        OS_ASSERT(m_Buffer != nullptr && m_BufferWide);
        const wchar_t* buffer = static_cast<const wchar_t*>(m_Buffer);
        AssignWide(buffer, wcslen(buffer));
        OS_Free(m_Buffer);
        m_Buffer = nullptr;
    }

private:
    static const char* CheckedText(const char* s) {
        OS_ASSERT(s != nullptr);
        return s;
    }
    static bool IsLatin1(wchar_t c) { return c >= 0 && c <= 0xFF; }
    // The wide object of a text with a character above 0xFF.
    const WideString_t& WideHeld() const { return *m_StringW.load(std::memory_order_relaxed); }
    // Narrow to wide: byte n is code point n, so this never fails.
    static void WidenAppend(WideString_t& w, const char* p, size_t n) {
        size_t old = w.size();
        w.resize(old + n);
        for (size_t i = 0; i < n; i++) w[old + i] = static_cast<wchar_t>(static_cast<unsigned char>(p[i]));
    }
    void AppendWideTo(WideString_t& w) const {
        if (m_WideOnly) w.append(WideHeld());
        else WidenAppend(w, m_StringA.data(), m_StringA.size());
    }
    // s's wide form without building one on s: its own when it has one,
    // else made in scratch.
    static const WideString_t& WideOf(const CString& s, WideString_t& scratch) {
        if (WideString_t* w = s.m_StringW.load(std::memory_order_acquire)) return *w;
        s.AppendWideTo(scratch);
        return scratch;
    }
    // The wide form for the wide accessors. A text with a character above
    // 0xFF always has one; otherwise the first reader builds the mirror and
    // publishes it with one compare-exchange, so const readers on several
    // threads may race here safely (a loser frees its copy).
    const WideString_t& Wide() const {
        if (WideString_t* w = m_StringW.load(std::memory_order_acquire)) return *w;
        WideString_t* fresh = new WideString_t();
        WidenAppend(*fresh, m_StringA.data(), m_StringA.size());
        WideString_t* expected = nullptr;
        if (m_StringW.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return *fresh;
        }
        delete fresh;
        return *expected;
    }
    // The owner's wide object, made empty when there is none.
    WideString_t& WideObject() {
        WideString_t* w = m_StringW.load(std::memory_order_relaxed);
        if (w == nullptr) {
            w = new WideString_t();
            m_StringW.store(w, std::memory_order_relaxed);
        }
        return *w;
    }
    // After the narrow text changed: a mirror, when one was built, follows.
    void SyncMirror() {
        WideString_t* w = m_StringW.load(std::memory_order_relaxed);
        if (w == nullptr) return;
        w->clear();
        WidenAppend(*w, m_StringA.data(), m_StringA.size());
    }
    // Makes the wide form the text's authority; the caller then adds a
    // character above 0xFF to it (and a '?' to the narrow form).
    WideString_t& BecomeWideOnly() {
        WideString_t* w = m_StringW.load(std::memory_order_relaxed);
        if (!m_WideOnly) {
            if (w == nullptr) {
                w = &WideObject();
                WidenAppend(*w, m_StringA.data(), m_StringA.size());
            }
            m_StringA.assign(m_StringA.size(), '?');
            m_WideOnly = true;
        }
        return *w;
    }
    void AppendLatin1(unsigned char c) {
        WideString_t* w = m_StringW.load(std::memory_order_relaxed);
        if (w != nullptr) w->push_back(static_cast<wchar_t>(c));
        m_StringA.push_back(m_WideOnly ? '?' : static_cast<char>(c));
    }
    // Wide text in: when any character has no ISO-8859-1 form, the whole
    // narrow text becomes question marks of the same length and the wide
    // form keeps the real text for comparisons.
    void AssignWide(const wchar_t* p, size_t n) {
        size_t i = 0;
        while (i < n && IsLatin1(p[i])) i++;
        if (i < n) {
            WideObject().assign(p, n);
            m_StringA.assign(n, '?');
            m_WideOnly = true;
            return;
        }
        m_StringA.resize(n);
        for (i = 0; i < n; i++) m_StringA[i] = static_cast<char>(static_cast<unsigned char>(p[i]));
        m_WideOnly = false;
        SyncMirror();
    }
    // Texts made from pieces go through a C string and so end at the first
    // NUL (one can only come in through += '\0').
    void CutAtNul() {
        size_t n = strlen(m_StringA.c_str());
        if (n < m_StringA.size()) m_StringA.resize(n);
    }
    CString Piece(size_t start, size_t length) const {
        const char* p = m_StringA.data() + start;
        const void* nul = memchr(p, 0, length);
        if (nul != nullptr) length = static_cast<size_t>(static_cast<const char*>(nul) - p);
        CString r;
        r.m_StringA.assign(p, length);
        return r;
    }
    template <class S>
    static void ReplaceInto(S& result, const S& text, const S& from, const S& to) {
        size_t scan = 0;
        for (;;) {
            size_t pos = text.find(from, scan);
            if (pos == S::npos) break;
            result.append(text, scan, pos - scan);
            result.append(to);
            scan = pos + from.size();
        }
        result.append(text, scan, S::npos);
    }
    template <class R, class S, class MakePiece>
    static void SplitInto(R& result, const S& text, const S& delimiter, MakePiece piece) {
        size_t scan = 0;
        while (scan < text.size()) {
            size_t pos = text.find(delimiter, scan);
            if (pos == S::npos) {
                result.AddToTail(piece(scan, text.size() - scan));
                break;
            }
            result.AddToTail(piece(scan, pos - scan));
            scan = pos + delimiter.size();
        }
    }
    CString MapCase(bool lower) const {
        if (m_WideOnly) {
            WideString_t w(WideHeld());
            for (auto& c : w) c = CaseMapped(c, lower);
            return CString(w.c_str());
        }
        CString r(*this);
        r.CutAtNul();
        for (auto& c : r.m_StringA) c = static_cast<char>(CaseMapped(static_cast<unsigned char>(c), lower));
        return r;
    }
    static wchar_t CaseMapped(wchar_t c, bool lower) {
        if (lower && ((c >= L'A' && c <= L'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))) return c + 32;
        if (!lower && ((c >= L'a' && c <= L'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))) return c - 32;
        return c;
    }
    long long ParseNumber(int base, bool isSigned) const {
        const char* p = Ptr();
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
        bool negative = false;
        if (*p == '+' || *p == '-') {
            negative = *p == '-';
            p++;
        }
        if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit(static_cast<unsigned char>(p[2]))) p += 2;
        const long long limit = isSigned ? (negative ? 2147483648LL : 2147483647LL) : 4294967295LL;
        long long v = 0;
        for (;; p++) {
            int d;
            if (*p >= '0' && *p <= '9') d = *p - '0';
            else if (base == 16 && *p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
            else if (base == 16 && *p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
            else break;
            v = v * base + d;
            if (v > limit) v = limit;
        }
        // An unsigned conversion of "-n" wraps as the C library's does.
        if (negative) v = isSigned ? -v : static_cast<long long>(static_cast<unsigned int>(-v));
        return v;
    }

    // The text. Without a character above 0xFF (m_WideOnly false) the narrow
    // form is the text, held by value, and m_StringW is null or a mirror
    // built on first wide access and kept in step by every change. With one,
    // m_StringW is the text and the narrow form is its question marks.
    NarrowString_t m_StringA;
    mutable std::atomic<WideString_t*> m_StringW;  // owned
    void* m_Buffer;     // scratch between GetBuffer[W] and ReleaseBuffer[W]
    bool m_WideOnly;
    bool m_BufferWide;  // m_Buffer holds wchar_t
};

inline CString operator+(const char* s1, const CString& s2) { return CString(s1) + s2; }
inline bool operator==(const CString& s1, const char* s2) { return s1 == CString(s2); }
inline bool operator!=(const CString& s1, const char* s2) { return !(s1 == CString(s2)); }

// The two-pass formatting behind Sprintf and the log: measure, then format
// into a buffer of that size (2000 bytes when the measuring pass fails). A
// result that cannot be produced in full stops the process, reported at the
// caller's file and line.
inline CString FormatChecked(const char* file, int line, const char* fmt, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int n = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    long long size = static_cast<long long>(n) + 1;
    if (size == 0) size = 2000;
    if (size <= 0) OS_Assert(line, file, "Sprintf: bad length");
    // Most results are short: those need no block of their own.
    char small[256];
    char* buf = small;
    if (size > static_cast<long long>(sizeof(small))) {
        buf = static_cast<char*>(OS_Malloc(static_cast<unsigned int>(size)));
    }
    buf[0] = 0;
    int written = vsnprintf(buf, static_cast<size_t>(size), fmt, args);
    buf[size - 1] = 0;
    if (written < 0 || written >= size) OS_Assert(line, file, "Sprintf: output cut");
    CString result(buf);
    if (buf != small) OS_Free(buf);
    return result;
}

inline CString VSprintf(const char* fmt, va_list args) { return FormatChecked(__FILE__, __LINE__, fmt, args); }

inline CString Sprintf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    CString result = VSprintf(fmt, args);
    va_end(args);
    return result;
}

inline CString ToString(const CString& s) { return s; }
inline CString ToString(int num) { return Sprintf("%d", num); }
// Upper-case hexadecimal, zero-padded to at least digits digits: ToString(10, 2) is "0A".
inline CString ToString(int x, int digits) {
    if (digits < 0) digits = 0;
    if (digits > 64) digits = 64;
    return Sprintf("%0*X", digits, static_cast<unsigned int>(x));
}

// Removes one trailing line feed, then one trailing carriage return, in place.
inline void chop(char* buf) {
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') buf[--n] = 0;
    if (n > 0 && buf[n - 1] == '\r') buf[--n] = 0;
}

// True when every character is a decimal digit; true for "".
inline bool IsNumeric(const char* s) {
    for (; *s; s++) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// Split's result types; included once CString is complete.
#include "common/src/datatypes/assocarray.h"
#include "common/src/datatypes/vector.h"

#endif
