// Form decoding against the replacement chain it stands in for (DecodeURL of
// webserver.h, the reference here): the same texts and the same field sets
// for tricky and for random inputs, the cut at a zero byte, and the cap on
// pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/src/network/formdecode.h"
#include "common/src/network/webserver.h"

namespace {

typedef CAssocArray<CString, CString> Fields;

// Entries in order as "key=value;" (narrow).
std::string Dump(const Fields& fields) {
    std::string s;
    // Entries are joined in index order, so a difference in entry order also makes the comparison
    // fail.
    for (int i = 0; i < fields.Count(); i++) s += std::string(fields.Key(i).Ptr()) + "=" + fields.Value(i).Ptr() + ";";
    return s;
}

// Both decoders from the same starting set; the new one's dump.
std::string ExpectSameFields(const std::string& text, const Fields& start = Fields()) {
    SCOPED_TRACE("text \"" + text + "\"");
    // Both decoders start from copies of the same set, so merging into existing keys is compared
    // as well.
    Fields expected = start;
    DecodeURL(CString(text.c_str()), expected);
    Fields got = start;
    // The new decoder must also accept the text under the usual WEB_MAX_FORM_FIELDS cap.
    EXPECT_TRUE(DecodeFormFields(text.data(), text.size(), got, WEB_MAX_FORM_FIELDS));
    EXPECT_EQ(Dump(expected), Dump(got));
    return Dump(got);
}

std::string ExpectSameText(const std::string& text) {
    // The reference takes a C string, so it sees the text only up to its first zero byte.
    std::string expected = DecodeURL(CString(text.c_str())).Ptr();
    std::string got = DecodeFormText(text.data(), text.size()).Ptr();
    EXPECT_EQ(expected, got) << "text \"" << text << "\"";
    return got;
}

TEST(FormDecoding, TrickyTextsDecodeAsTheReplacementChainDoes) {
    struct Case {
        const char* text;
        const char* decoded;  // null: only compared with the reference
    } cases[] = {
        {"%2525", "%25"}, {"%2541", "%41"},     {"%252B", "%2B"}, {"%2B+", "+ "},    {"%%3D", "%="},
        {"%3%3D", "%3="}, {"%2b%7e", "%2b%7e"}, {"a%2", "a%2"},   {"%", "%"},        {"%20+%2B+", "  + "},
        {"", ""},         {"\x80\xff%A9%C3%3F", "\x80\xff%A9%C3?"},
        {"%24%26%2B%2C%2F%3A%3B%3D%3F%40%20%21%22%3C%3E%23%7B%7D%7C%5C%5E%7E%5B%5D%60", nullptr},
        {"%25%24%2525%2524%%2525", nullptr},    {"+++%%%2%%25%", nullptr},
    };
    // Every case is compared with the reference. A non-null decoded value is also checked exactly:
    // "%2525" decodes once to "%25", not again to "%".
    for (const Case& c : cases) {
        std::string got = ExpectSameText(c.text);
        if (c.decoded != nullptr) {
            EXPECT_EQ(c.decoded, got) << "text \"" << c.text << "\"";
        }
    }
}

TEST(FormDecoding, EveryThreeByteEscapeDecodesAsTheReplacementChainDoes) {
    // 255 × 255 = 65025 escapes. Zero bytes are skipped because the reference's C string would end
    // at them.
    for (int x = 1; x < 256; x++) {
        for (int y = 1; y < 256; y++) ExpectSameText(std::string("%") + static_cast<char>(x) + static_cast<char>(y));
    }
}

TEST(FormDecoding, TrickyFieldSetsSplitAsTheReplacementChainDoes) {
    struct Case {
        const char* text;
        const char* fields;  // null: only compared with the reference
    } cases[] = {
        {"a=1=2", "a=1;"},
        {"=x&&&", ""},
        {"a&a=2", "a=2;"},
        {"a=1&b&=3&a=2&c=x=y", "a=2;b=;c=x;"},
        {"k%26=v%3D1&b=%2B", "k&=v=1;b=+;"},
        // Raw names merge first: the spelling seen first last wins.
        {"a+b=1&a%20b=2&a+b=3", "a b=2;"},
        {"a b=1&a+b=2&a%20b=3&a+b=4&a b=5&a%20b=6", "a b=6;"},
        {"$=1&%24=2&$=3&x=0&%24=4", "$=4;x=0;"},
        {"a=&b==c&&=&==&c", "a=;b=;c=;"},
        {"x=\x80\xff&\xe9=%C3&%2b=%2B", "x=\x80\xff;\xe9=%C3;%2b=+;"},
        {"a%3D=%3D&%3D=%26&%26", nullptr},
    };
    Fields start;
    // Preset entries check that decoded fields replace or keep earlier values the same way in both
    // decoders.
    start["a b"] = "old";
    start["z"] = "keep";
    for (const Case& c : cases) {
        std::string got = ExpectSameFields(c.text);
        if (c.fields != nullptr) {
            EXPECT_EQ(c.fields, got) << "text \"" << c.text << "\"";
        }
        ExpectSameFields(c.text, start);
    }
    const std::string longName(5000, 'n');
    // Three spellings of a 5000-byte name merge as in the short "a b" case, keeping value 2.
    EXPECT_EQ(longName + " b=2;", ExpectSameFields(longName + "+b=1&" + longName + "%20b=2&" + longName + "+b=3"));
}

TEST(FormDecoding, RandomTextsOfASmallAlphabetDecodeAsTheReplacementChainDoes) {
    const std::string alphabet = "%%2B5aA==&&+ $D0123456789";
    // Half the texts are pieces named by spellings that decode alike.
    const char* const names[] = {"a b", "a+b", "a%20b", "$", "%24", "+", " ", "%20", "%2B", "=", ""};
    // A fixed seed makes the same 4000 texts on every run.
    std::mt19937 random(20261213);
    auto chars = [&](size_t n) {
        std::string text(n, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        return text;
    };
    Fields start;
    start["1"] = "old";
    start[" "] = "blank";
    for (int i = 0; i < 4000; i++) {
        // Even rounds use 0 to 31 random characters. Odd rounds use 1 to 8 named pieces, three in
        // four of them given "=" and two random characters.
        std::string text = i % 2 == 0 ? chars(random() % 32) : "";
        for (int piece = 0, pieces = i % 2 == 0 ? 0 : 1 + random() % 8; piece < pieces; piece++)
            text += std::string(piece > 0 ? "&" : "") + names[random() % 11] + (random() % 4 ? "=" + chars(2) : "");
        ExpectSameText(text);
        // Rounds where i % 4 is 2 or 3 start from the preset fields.
        ExpectSameFields(text, i % 4 < 2 ? Fields() : start);
        // Stops at the first failing round rather than repeating failures across 4000 texts.
        if (HasFailure()) break;
    }
}

TEST(FormDecoding, TextEndsAtItsFirstZeroByte) {
    // Length 7 covers the bytes after the zero, but decoding stops at it.
    EXPECT_STREQ("a b", DecodeFormText("a+b\0%2B", 7).Ptr());
    EXPECT_STREQ("", DecodeFormText(nullptr, 0).Ptr());
    Fields fields;
    // A cap of 1 is enough, because the piece after the zero byte is not counted.
    EXPECT_TRUE(DecodeFormFields("a=1\0&b=2", 8, fields, 1));
    EXPECT_EQ("a=1;", Dump(fields));
    // A null text of length zero is accepted even with a cap of 0.
    EXPECT_TRUE(DecodeFormFields(nullptr, 0, fields, 0));
}

TEST(FormDecoding, TakesExactlyMaxFieldsPiecesAndRefusesOneMoreUntouched) {
    struct Case {
        std::string text;
        int pieces;
    } cases[] = {
        {"", 0},      {"a", 1},           {"a&", 1},        {"&", 1},
        {"&&", 2},    {"a&&b", 3},        {"=&=&", 2},      {std::string("a&b\0&c&d", 8), 2},
        {std::string("a&b&\0&&&", 8), 2}, {std::string("&\0a", 3), 1},
        {"a=1&b=2&c", 3},
    };
    std::string many;
    // The trailing "&" adds no piece, so "many" has exactly WEB_MAX_FORM_FIELDS pieces, and
    // appending "b" makes one more.
    for (int i = 0; i < WEB_MAX_FORM_FIELDS; i++) many += "a=" + std::to_string(i) + "&";
    for (const Case& c : {Case{many, WEB_MAX_FORM_FIELDS}, Case{many + "b", WEB_MAX_FORM_FIELDS + 1}}) {
        Fields fields;
        EXPECT_EQ(c.pieces <= WEB_MAX_FORM_FIELDS,
                  DecodeFormFields(c.text.data(), c.text.size(), fields, WEB_MAX_FORM_FIELDS));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        Fields fields;
        fields["keep"] = "1";
        if (c.pieces > 0) {
            // One piece over the cap must fail and leave the fields untouched. For example, "a&&b"
            // counts 3 pieces, so a cap of 2 refuses it.
            EXPECT_FALSE(DecodeFormFields(c.text.data(), c.text.size(), fields, c.pieces - 1));
        }
        EXPECT_EQ("keep=1;", Dump(fields));
        // The exact count as the cap succeeds.
        EXPECT_TRUE(DecodeFormFields(c.text.data(), c.text.size(), fields, c.pieces));
    }
}

}  // namespace
