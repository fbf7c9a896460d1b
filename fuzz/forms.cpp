// libFuzzer target: the one-pass form decoding against the replacement chain
// it stands in for (DecodeURL of webserver.h). The input is the text as a
// body arrives, zero bytes included (both sides read up to the first one):
// DecodeFormText must give DecodeURL's text, and DecodeFormFields the same
// field set in the same order, from an empty set and from one that already
// holds names the text may spell; with a cap one below the text's piece
// count (CString::Split's) it must refuse and leave the set as it was.
// Inputs past 4 KiB are skipped: the reference is slow on big texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/src/cbase.h"
#include "common/src/network/formdecode.h"
#include "common/src/network/webserver.h"
#include "common/src/osutils.h"
#include "fuzz/fuzzinit.h"

namespace {

typedef CAssocArray<CString, CString> Fields;

bool Same(const Fields& a, const Fields& b) {
    if (a.Count() != b.Count()) return false;
    for (int i = 0; i < a.Count(); i++) {
        if (a.Key(i) != b.Key(i) || a.Value(i) != b.Value(i)) return false;
        if (strcmp(a.Key(i).Ptr(), b.Key(i).Ptr()) != 0 || strcmp(a.Value(i).Ptr(), b.Value(i).Ptr()) != 0)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInitOnce();
    if (size > 4096) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    CString text(std::string(bytes, size).c_str());

    CString decoded = DecodeFormText(bytes, size);
    CString expected = DecodeURL(text);
    if (decoded != expected || strcmp(decoded.Ptr(), expected.Ptr()) != 0) abort();

    Fields start;
    start["a b"] = "old";
    start["$"] = "dollar";
    start["="] = "equals";
    int pieces = text.Split("&").Count();
    for (const Fields& from : {Fields(), start}) {
        Fields reference = from;
        DecodeURL(text, reference);
        Fields got = from;
        if (!DecodeFormFields(bytes, size, got, pieces)) abort();
        if (!Same(got, reference)) abort();
        if (pieces > 0) {
            Fields refused = from;
            if (DecodeFormFields(bytes, size, refused, pieces - 1)) abort();
            if (!Same(refused, from)) abort();
        }
    }
    return 0;
}
