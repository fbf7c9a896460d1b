/*
 * Checks CString, which keeps a narrow byte text and a wide form built on first use. It covers
 * conversion between the two forms as ISO-8859-1 whatever the locale, and the all-question-mark
 * narrow form when any character lies above 0xFF. It also covers unsigned byte order, searching,
 * editing, number conversion, and the debug asserts that end the process on misuse. The lazy-wide
 * tests hold every operation against the same operation on a std::wstring reference through
 * ExpectText, on strings built cold and warm. One of them reads WPtr of a const string from four
 * threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "common/src/datatypes/string.h"

// Narrow and wide forms stay in step; conversion is ISO-8859-1 on any machine.
TEST(StringForms, EmptyStringHasNoCharacters) {
    // An empty text has length 0 and an empty string in both forms; the default constructor gives
    // the same length.
    CString s("");
    EXPECT_EQ(0, s.Length());
    EXPECT_STREQ("", s.Ptr());
    EXPECT_STREQ(L"", s.WPtr());
    EXPECT_EQ(0, CString().Length());
}

TEST(StringForms, HighLatin1ByteIsTheSameCodePoint) {
    CString s("caf\xE9");
    EXPECT_EQ(4, s.Length());
    EXPECT_EQ('\xE9', s[3]);
    // s[3] compares as a plain char, while WPtr()[3] is read as the code point 0xE9, so the byte
    // maps to the same number.
    EXPECT_EQ(0xE9, static_cast<int>(s.WPtr()[3]));
    // Independent of the C library's locale.
    const char* saved = setlocale(LC_CTYPE, nullptr);
    // setlocale may return null, and its returned name can be overwritten by the next call, so the
    // name is copied before the locale is switched.
    std::string savedName = saved ? saved : "C";
    setlocale(LC_CTYPE, "C");
    // Under the "C" locale, 0xFF and 0x80 still come back as the same code points, so the
    // conversion does not go through LC_CTYPE.
    CString t("\xFF\x80");
    EXPECT_EQ(0xFF, static_cast<int>(t.WPtr()[0]));
    EXPECT_EQ(0x80, static_cast<int>(t.WPtr()[1]));
    // Restores the saved locale so that later tests run under the one that was in place before.
    setlocale(LC_CTYPE, savedName.c_str());
}

TEST(StringForms, WideCharacterWithoutNarrowFormMakesAllQuestionMarks) {
    CString s(L"a\x0416" L"b");
    EXPECT_STREQ("???", s.Ptr());
    EXPECT_EQ(3, s.Length());
    EXPECT_TRUE(s == CString(L"a\x0416" L"b"));
    EXPECT_FALSE(s == CString("???"));
    EXPECT_EQ(1, s.Find(CString(L"\x0416"), 0));
    // Appending keeps the wide text; the narrow form follows.
    s += CString("c");
    EXPECT_STREQ("????", s.Ptr());
    // Every character is at or below 0xFF, so the narrow form is the plain bytes.
    CString ok(L"\x00E9t\x00E9");
    EXPECT_STREQ("\xE9t\xE9", ok.Ptr());
}

// Copy construction and copy assignment each take their own text: after a grows to "onetwo", b and
// c still read "one".
TEST(StringForms, CopiesShareNothing) {
    CString a("one");
    CString b(a);
    CString c;
    c = a;
    a += CString("two");
    EXPECT_STREQ("onetwo", a.Ptr());
    EXPECT_STREQ("one", b.Ptr());
    EXPECT_STREQ("one", c.Ptr());
    CString& alias = c;
    c = alias;  // self-assignment keeps the text
    EXPECT_STREQ("one", c.Ptr());
    // A C string on the left of + is joined with a CString: "x" + "one" gives "xone".
    EXPECT_STREQ("xone", ("x" + b).Ptr());
    EXPECT_STREQ("oneone", (b + c).Ptr());
}

// Ordering is by unsigned byte. 'B' (0x42) sorts before 'a' (0x61). 0xE9 sorts after 'z' (0x7A),
// not below it as a signed char would. A prefix sorts before the longer text.
TEST(StringCompare, OrderIsUnsignedByteOrder) {
    EXPECT_FALSE(CString("b") < CString("a"));
    EXPECT_TRUE(CString("B") < CString("a"));
    EXPECT_FALSE(CString("\xE9") < CString("z"));
    EXPECT_TRUE(CString("z") < CString("\xE9"));
    EXPECT_TRUE(CString("ab") < CString("abc"));
    EXPECT_TRUE(CString("abc") == "abc");
    EXPECT_FALSE(CString("abc") == "ABC");
    EXPECT_TRUE(CString("abc") != "abd");
}

// Find(text, start) gives the index at or after start, or -1. An empty needle matches at start
// while start <= Length: 3 and 7 match, 8 gives -1. Before and After give "" without the
// delimiter. Middle needs "[" ahead of "]", both present.
TEST(StringSearch, FindBeforeAfterMiddle) {
    CString s("host:80");
    EXPECT_EQ(-1, s.Find("x", 0));
    EXPECT_EQ(3, s.Find("", 3));
    EXPECT_EQ(7, s.Find("", 7));
    EXPECT_EQ(-1, s.Find("", 8));
    EXPECT_EQ(4, s.Find(":", 0));
    EXPECT_EQ(-1, s.Find(":", 5));
    EXPECT_STREQ("host", s.Before(":").Ptr());
    EXPECT_STREQ("80", s.After(":").Ptr());
    EXPECT_STREQ("", CString("host").Before(":").Ptr());
    EXPECT_STREQ("", CString("host").After(":").Ptr());
    EXPECT_STREQ("Section", CString("[Section]").Middle("[", "]").Ptr());
    EXPECT_STREQ("", CString("]x[").Middle("[", "]").Ptr());
    EXPECT_STREQ("", CString("[x").Middle("[", "]").Ptr());
}

// A length of -1 or one past the end takes the rest of the text, and a start equal to Length gives
// "". SubString2(1, 3) runs from index 1 up to but not including 3, giving "bc". Right clips to
// the whole text.
TEST(StringSearch, SubStringClipsLength) {
    CString s("abcdef");
    EXPECT_STREQ("cd", s.SubString(2, 2).Ptr());
    EXPECT_STREQ("cdef", s.SubString(2, -1).Ptr());
    EXPECT_STREQ("cdef", s.SubString(2, 100).Ptr());
    EXPECT_STREQ("", s.SubString(6, 3).Ptr());
    EXPECT_STREQ("bc", s.SubString2(1, 3).Ptr());
    EXPECT_STREQ("ef", s.Right(2).Ptr());
    EXPECT_STREQ("abcdef", s.Right(10).Ptr());
}

// A start past Length (4 on "abc") or below 0 trips the debug assert in string.h, which ends the
// process with a message naming the header and line.
TEST(StringSearchDeathTest, SubStringStartOutsideTheTextStops) {
    CString s("abc");
    EXPECT_DEATH(s.SubString(4, 1), "Debug assert failed on line [0-9]+ of common/src/datatypes/string.h");
    EXPECT_DEATH(s.SubString(-1, 1), "common/src/datatypes/string.h");
}

// Replace scans left to right and resumes after each replacement. "aaaa" holds two matches and
// gives "bb". "aaa" matches once and keeps the last "a", giving "ba". Inserted text is not
// rescanned, so a -> aa ends. An empty pattern changes nothing.
TEST(StringEdit, ReplaceDoesNotOverlapOrRescan) {
    EXPECT_STREQ("bb", CString("aaaa").Replace("aa", "b").Ptr());
    EXPECT_STREQ("ba", CString("aaa").Replace("aa", "b").Ptr());
    EXPECT_STREQ("aaaa", CString("aa").Replace("a", "aa").Ptr());
    EXPECT_STREQ("x-y-z", CString("x, y, z").Replace(", ", "-").Ptr());
    EXPECT_STREQ("abc", CString("abc").Replace("", "x").Ptr());
}

// Empty pieces between delimiters are kept, but the empty piece after a trailing delimiter is
// dropped: "a,,b," gives a, "", b. Empty text gives no pieces, a leading delimiter gives an empty
// first piece, and delimiters may be several characters.
TEST(StringEdit, SplitByDelimiter) {
    CVector<CString> v = CString("a,,b,").Split(",");
    ASSERT_EQ(3, v.Count());
    EXPECT_STREQ("a", v[0].Ptr());
    EXPECT_STREQ("", v[1].Ptr());
    EXPECT_STREQ("b", v[2].Ptr());
    EXPECT_EQ(0, CString("").Split(",").Count());
    CVector<CString> lead = CString(",a").Split(",");
    ASSERT_EQ(2, lead.Count());
    EXPECT_STREQ("", lead[0].Ptr());
    CVector<CString> multi = CString("a::b").Split("::");
    ASSERT_EQ(2, multi.Count());
    EXPECT_STREQ("b", multi[1].Ptr());
}

// In "x=1&y&=3&x=2&z=a=b", the repeated x keeps its first place and takes the last value 2. "y"
// without '=' gets "", "=3" with its empty key is dropped, and z's value stops at its second '=',
// giving "a": three pairs.
TEST(StringEdit, SplitIntoKeysAndValues) {
    CAssocArray<CString, CString> a = CString("x=1&y&=3&x=2&z=a=b").Split("&", "=");
    ASSERT_EQ(3, a.Count());
    EXPECT_STREQ("x", a.Key(0).Ptr());
    EXPECT_STREQ("2", a.Value(0).Ptr());
    EXPECT_STREQ("y", a.Key(1).Ptr());
    EXPECT_STREQ("", a.Value(1).Ptr());
    EXPECT_STREQ("z", a.Key(2).Ptr());
    EXPECT_STREQ("a", a.Value(2).Ptr());
}

// Latin-1 capitals 0xC0-0xDE lower by 0x20, except 0xD7; 0xDF has no capital and stays. ToUpper is
// the reverse and leaves 0xF7. A wide character above 0xFF is left as it is while 'A' is lowered.
TEST(StringConvert, ToLowerUsesLatin1CaseMapping) {
    EXPECT_STREQ("\xE9", CString("\xC9").ToLower().Ptr());
    EXPECT_STREQ("abc\xE0\xFE\xD7\xDF", CString("AbC\xC0\xDE\xD7\xDF").ToLower().Ptr());
    EXPECT_STREQ("ABC\xC0\xF7", CString("abc\xE0\xF7").ToUpper().Ptr());
    CString wide(L"A\x0416");
    EXPECT_TRUE(wide.ToLower() == CString(L"a\x0416"));
}

// ToInteger skips leading blanks, takes a sign and digits, and stops at the first other character.
// No digits, or a blank after the sign, gives 0, and values out of range saturate to the int
// limits. ToHex takes an optional 0x, and "FFFFFFFF" reads back as -1 in 32 bits. ToUInteger holds
// 4000000000.
TEST(StringConvert, NumbersAtTheStart) {
    EXPECT_EQ(0, CString("").ToInteger());
    EXPECT_EQ(42, CString(" 42abc").ToInteger());
    EXPECT_EQ(-7, CString("-7").ToInteger());
    EXPECT_EQ(5, CString("+5").ToInteger());
    EXPECT_EQ(0, CString("abc").ToInteger());
    EXPECT_EQ(0, CString("- 7").ToInteger());
    EXPECT_EQ(2147483647, CString("99999999999").ToInteger());
    EXPECT_EQ(-2147483647 - 1, CString("-99999999999").ToInteger());
    EXPECT_EQ(255, CString("ff").ToHex());
    EXPECT_EQ(255, CString("0xFF").ToHex());
    EXPECT_EQ(-1, CString("FFFFFFFF").ToHex());
    EXPECT_EQ(0, CString("0x").ToHex());
    EXPECT_EQ(26, CString("1a\n").ToHex());
    EXPECT_EQ(4000000000u, CString("4000000000").ToUInteger());
    EXPECT_DOUBLE_EQ(1.5, CString("1.5").ToFloat());
}

// ToString(value, digits) writes uppercase hex, zero-padded to at least digits. -1 prints all
// eight digits as 32-bit FFFFFFFF. The one-argument form is decimal.
TEST(StringConvert, ToStringAndHexDigits) {
    EXPECT_STREQ("00FF", ToString(255, 4).Ptr());
    EXPECT_STREQ("0A", ToString(10, 2).Ptr());
    EXPECT_STREQ("FFFFFFFF", ToString(-1, 2).Ptr());
    EXPECT_STREQ("-1", ToString(-1).Ptr());
}

// The buffer from GetBuffer(16) still holds the old text. ReleaseBuffer takes the new text up to
// its NUL, and the wide form follows, with 0xE9 at index 1.
TEST(StringBuffer, GetBufferThenReleaseBufferSetsTheValue) {
    CString s("old");
    char* p = s.GetBuffer(16);
    EXPECT_STREQ("old", s.Ptr());
    strcpy(p, "n\xE9w");
    s.ReleaseBuffer();
    EXPECT_STREQ("n\xE9w", s.Ptr());
    EXPECT_EQ(0xE9, static_cast<int>(s.WPtr()[1]));
}

// 5000 'x's, '|' and '7' make 5002 characters, so long output is not cut to a fixed buffer.
TEST(StringFormat, SprintfReturnsLongResultsWhole) {
    CString s = Sprintf("%s|%d", std::string(5000, 'x').c_str(), 7);
    EXPECT_EQ(5002, s.Length());
    EXPECT_EQ('7', s[5001]);
    EXPECT_STREQ("a=5", Sprintf("%s=%d", "a", 5).Ptr());
}

TEST(StringFormatDeathTest, SprintfThatCannotBeProducedStops) {
    // A wide argument with no narrow form makes the C library refuse both passes.
    EXPECT_DEATH(Sprintf("%ls", L"\x0416"),
                 "Debug assert failed on line [0-9]+ of common/src/datatypes/string.h. \\[Sprintf: output cut\\]");
}

// chop removes one line end, "\r\n", "\n" or "\r": "a\n\n" keeps one newline, and "" stays "".
TEST(StringHelpers, ChopRemovesOneLineEnd) {
    const char* cases[][2] = {{"line\r\n", "line"}, {"line\n", "line"}, {"line\r", "line"},
                              {"\n", ""},           {"", ""},           {"a\n\n", "a\n"}};
    for (auto& c : cases) {
        char buf[16];
        strcpy(buf, c[0]);
        chop(buf);
        EXPECT_STREQ(c[1], buf) << "input " << c[0];
    }
}

// Only digits count, so the empty text passes and a sign or blank fails.
TEST(StringHelpers, IsNumericAcceptsDigitsOnly) {
    EXPECT_TRUE(IsNumeric(""));
    EXPECT_TRUE(IsNumeric("0123"));
    EXPECT_FALSE(IsNumeric("-1"));
    EXPECT_FALSE(IsNumeric("1 "));
}

// The sum of 0 to 999 is 499500. Allocators compare equal whatever their element type, so storage
// from one may be released through another.
TEST(StringAllocator, ContainersDrawFromTheHeapLayer) {
    std::vector<int, CThreadSafeAllocator<int>> v;
    for (int i = 0; i < 1000; i++) v.push_back(i);
    EXPECT_EQ(499500, [&] { int sum = 0; for (int x : v) sum += x; return sum; }());
    EXPECT_TRUE(CThreadSafeAllocator<int>() == CThreadSafeAllocator<char>());
}

// The wide form is built on first use; every text must read as the old
// twice-held representation did. The reference here is the wide text alone.
namespace {

// The narrow form expected of w, held as wide characters: any character outside 0 to 0xFF turns
// the whole text into as many '?'s as it has characters.
std::wstring NarrowOf(const std::wstring& w) {
    std::wstring n = w;
    for (wchar_t c : w) {
        if (c < 0 || c > 0xFF) return std::wstring(w.size(), L'?');
    }
    return n;
}

// Compares s with the reference w over the length, each narrow byte including the terminating NUL,
// the wide buffer through its NUL, and AtW at every index, where 0 is expected at Length. Because
// lengths are explicit, embedded NULs are checked too.
void ExpectText(const std::wstring& w, const CString& s, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(static_cast<int>(w.size()), s.Length());
    std::wstring narrow;
    // Each byte is read through unsigned char, so 0xE9 compares as 0xE9 rather than a negative
    // value.
    for (int i = 0; i <= s.Length(); i++) narrow += static_cast<wchar_t>(static_cast<unsigned char>(s.Ptr()[i]));
    EXPECT_EQ(NarrowOf(w) + L'\0', narrow);
    EXPECT_EQ(w + L'\0', std::wstring(s.WPtr(), w.size() + 1));
    for (int i = 0; i <= s.Length(); i++) EXPECT_EQ(i < s.Length() ? w[i] : 0, s.AtW(i)) << i;
}

// Texts made from pieces go through a C string: they end at the first NUL.
std::wstring Cut(const std::wstring& w) { return std::wstring(w.c_str()); }

// The texts run from empty to one character, repeats, a Latin-1 byte, embedded NULs, a character
// above 0xFF alone and with others, and a 42-character text.
const std::wstring kTexts[] = {L"", L"a", L"ab", L"abcabc", L"caf\xE9", std::wstring(L"a\0b", 3), L"x\x0416y",
                               L"\x0416", std::wstring(40, L'b') + L"ab", std::wstring(L"\x0416\0a", 3)};

// Built one character at a time; `warm` has its wide form asked for first.
CString Make(const std::wstring& w, bool warm) {
    // Appending one wchar_t at a time keeps embedded NULs. With warm, the wide form exists before
    // the first append, so each append runs on a string whose wide form is already built.
    CString s;
    if (warm) (void)s.WPtr();
    for (wchar_t c : w) s += c;
    return s;
}

}  // namespace

// Every text is built cold and warm and paired with every text built the other way. Each operation
// is checked against the same one on std::wstring, and results that pass through a C string are
// cut at the first NUL.
TEST(StringLazyWide, EveryOperationReadsAsTheWideText) {
    for (const auto& wa : kTexts) {
        for (bool warm : {false, true}) {
            CString a = Make(wa, warm);
            SCOPED_TRACE(testing::Message() << "a=" << NarrowOf(wa).size() << " chars, warm=" << warm);
            ExpectText(wa, a, "built");
            // Construction from wa.c_str() would stop at an embedded NUL, so only texts without
            // one are compared this way.
            if (wa.find(L'\0') == std::wstring::npos) ExpectText(wa, CString(wa.c_str()), "from wide");
            std::wstring lower = Cut(wa), upper = Cut(wa);
            // The reference mirrors the Latin-1 mapping: A-Z and 0xC0-0xDE except 0xD7 rise by 32.
            // It starts from Cut(wa) because the case-changed copy ends at the first NUL: "a\0b"
            // lowers to "a".
            for (auto& c : lower) c = ((c >= L'A' && c <= L'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) ? c + 32 : c;
            for (auto& c : upper) c = ((c >= L'a' && c <= L'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) ? c - 32 : c;
            ExpectText(lower, a.ToLower(), "ToLower");
            ExpectText(upper, a.ToUpper(), "ToUpper");
            // On the one-character text, start 1 equals Length and gives "", like substr(1, 2).
            if (a.Length() > 0) ExpectText(Cut(wa.substr(1, 2)), a.SubString(1, 2), "SubString");
            for (const auto& wb : kTexts) {
                CString b = Make(wb, !warm);
                SCOPED_TRACE(testing::Message() << "b of " << wb.size() << " chars");
                // a + b ends at the first NUL, while += on the next lines keeps both texts whole,
                // NULs included.
                ExpectText(Cut(wa + wb), a + b, "a + b");
                CString c(a);
                c += b;
                ExpectText(wa + wb, c, "a += b");
                // Equality follows the wide text in full, embedded NULs included.
                EXPECT_EQ(wa == wb, a == b);
                // Starts of -1, 0, 1, size and size + 1 are checked. The reference treats -1 as 0,
                // and find past the end gives npos, matching -1. With an empty b, start size finds
                // at size, and size + 1 gives -1.
                for (int k : {-1, 0, 1, static_cast<int>(wa.size()), static_cast<int>(wa.size()) + 1}) {
                    size_t pos = wa.find(wb, static_cast<size_t>(k < 0 ? 0 : k));
                    EXPECT_EQ(pos == std::wstring::npos ? -1 : static_cast<int>(pos), a.Find(b, k)) << k;
                }
                // The reference replaces non-overlapping matches left to right with U+0416. pieces
                // is the expected Split result joined by '|': each text before a match, then the
                // rest only if it is not empty. An empty b leaves replaced as wa and makes the
                // whole text one piece, or none when a is empty.
                std::wstring replaced = wa, pieces;
                if (!wb.empty()) {
                    replaced.clear();
                    size_t scan = 0, pos;
                    for (; (pos = wa.find(wb, scan)) != std::wstring::npos; scan = pos + wb.size()) {
                        replaced += wa.substr(scan, pos - scan) + L"\x0416";
                        pieces += Cut(wa.substr(scan, pos - scan)) + L"|";
                    }
                    replaced = Cut(replaced + wa.substr(scan));
                    if (scan < wa.size()) pieces += Cut(wa.substr(scan)) + L"|";
                } else if (!wa.empty()) {
                    pieces = wa + L"|";
                }
                // The replacement lies above 0xFF, so whenever a match exists the narrow form must
                // turn to '?'s.
                ExpectText(replaced, a.Replace(b, CString(L"\x0416")), "Replace");
                CVector<CString> split = a.Split(b);
                CString joined;
                for (int i = 0; i < split.Count(); i++) {
                    joined += split[i];
                    joined += '|';
                }
                ExpectText(pieces, joined, "Split");
            }
        }
    }
}

// Once WPtr has built the wide form, each change must keep it in step. The steps run in order on
// the same s, each one starting from the text the previous step left.
TEST(StringLazyWide, WideFormFollowsEveryChangeOnceBuilt) {
    CString s("ab");
    EXPECT_STREQ(L"ab", s.WPtr());
    const struct {
        const char* what;
        void (*change)(CString&);
        std::wstring expected;
    } steps[] = {
        {"+= text", [](CString& t) { t += CString("c"); }, L"abc"},
        {"+= byte", [](CString& t) { t += '\xE9'; }, L"abc\xE9"},
        {"+= wide above 0xFF", [](CString& t) { t += L'\x0416'; }, L"abc\xE9\x0416"},
        {"+= text while wide", [](CString& t) { t += CString("d"); }, L"abc\xE9\x0416" L"d"},
        {"+= itself while wide", [](CString& t) { t += t; }, L"abc\xE9\x0416" L"dabc\xE9\x0416" L"d"},
        {"= narrow text", [](CString& t) { t = CString("xy"); }, L"xy"},
        {"+= itself", [](CString& t) { t += t; }, L"xyxy"},
        {"= wide text", [](CString& t) { t = CString(L"\x0416z"); }, L"\x0416z"},
        {"ReleaseBuffer", [](CString& t) { strcpy(t.GetBuffer(8), "n\xE9w"); t.ReleaseBuffer(); }, L"n\xE9w"},
        {"ReleaseBufferW", [](CString& t) { wcscpy(t.GetBufferW(8), L"\x0416!"); t.ReleaseBufferW(); }, L"\x0416!"},
        {"ReleaseBufferW latin1", [](CString& t) { wcscpy(t.GetBufferW(8), L"ok"); t.ReleaseBufferW(); }, L"ok"},
        {"move-assign", [](CString& t) { t = CString("moved") + CString(L"\xFF"); }, L"moved\xFF"},
    };
    // Each step is applied and then the whole string is compared with the text that step should
    // leave.
    for (const auto& step : steps) {
        step.change(s);
        ExpectText(step.expected, s, step.what);
    }
}

// For each text, cold and warm: the move-constructed copy takes the text, the source is left
// empty, and moving into a target whose wide form is built replaces it. The moved-from string
// still takes appends afterwards.
TEST(StringLazyWide, MoveTakesTheTextAndLeavesTheSourceEmpty) {
    EXPECT_LE(sizeof(CString), 64u);  // a copy is one small block at most
    for (const auto& w : kTexts) {
        for (bool warm : {false, true}) {
            CString source = Make(w, warm);
            CString moved(std::move(source));
            ExpectText(w, moved, "move-constructed");
            ExpectText(L"", source, "moved-from");
            CString target("old text that is longer than a short one");
            (void)target.WPtr();
            target = std::move(moved);
            ExpectText(w, target, "move-assigned");
            ExpectText(L"", moved, "moved-from");
            moved += CString("again");
            ExpectText(L"again", moved, "reused");
        }
    }
}

// Fifty rounds alternate a short and a long text. Four threads start together and call WPtr on the
// same const string, whose wide form is not yet built.
TEST(StringLazyWide, ConstTextIsReadFromManyThreadsAtOnce) {
    for (int round = 0; round < 50; round++) {
        const CString shared(round % 2 ? "short" : "a text well past the length kept inside the object");
        std::wstring expected;
        // The reference is built from the narrow bytes, which are all ASCII here.
        for (const char* p = shared.Ptr(); *p; p++) expected += static_cast<wchar_t>(*p);
        std::atomic<int> ready(0);
        const wchar_t* seen[4];
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; t++) {
            readers.emplace_back([&, t] {
                // The counter holds each thread until all four have started, so that their WPtr
                // calls overlap.
                ready++;
                while (ready.load() < 4) std::this_thread::yield();
                seen[t] = shared.WPtr();
            });
        }
        for (auto& r : readers) r.join();
        // All four pointers must be the same, so the wide form is built once and not once per
        // reader.
        for (const wchar_t* p : seen) EXPECT_EQ(seen[0], p);
        EXPECT_EQ(expected, std::wstring(seen[0]));
    }
}

// ReleaseBuffer with no GetBuffer before it asserts, and so does ReleaseBufferW after the narrow
// GetBuffer.
TEST(StringBufferDeathTest, ReleaseWithoutTheMatchingGetStops) {
    CString s("abc");
    EXPECT_DEATH(s.ReleaseBuffer(), "common/src/datatypes/string.h");
    EXPECT_DEATH(
        {
            s.GetBuffer(4);
            s.ReleaseBufferW();
        },
        "common/src/datatypes/string.h");
}
