// Decoding of query strings and form bodies ("name=value&name=value", with
// the %-escapes EncodeURL writes) in one left-to-right pass over the text,
// with the exact results of DecodeURL (webserver.h) but in time linear in the
// text (plus the field set's own look-ups) and without copies of the whole
// text: what an attacker's multi-megabyte body of a million fields costs is
// the fields themselves, no more.
//
// Both functions read the text up to its first zero byte or up to length
// bytes, whichever comes first, as a CString built from those bytes would: a
// caller hands a request body over as it came and the cut happens here.
#ifndef NB_COMMON_NETWORK_FORMDECODE_H
#define NB_COMMON_NETWORK_FORMDECODE_H

#include <cstddef>

#include "common/src/datatypes/assocarray.h"
#include "common/src/datatypes/string.h"

// The "&"-separated pieces a query string, and apart from it a form body,
// may hold: the web server answers 413 and closes the connection past it.
const int WEB_MAX_FORM_FIELDS = 10000;

// DecodeURL(CString(text)): "+" becomes a blank, then every escape EncodeURL
// writes (upper-case hex digits only, "%25" included) becomes its character;
// any other "%xx" stays. Decoded characters are never decoded again. The text
// must be shorter than 2^31 - 1 bytes; null is allowed with length 0.
CString DecodeFormText(const char* text, size_t length);

// DecodeURL(CString(text), fields): split at every "&", each piece at its
// first "=" (a second "=" ends the value), pieces with an empty name skipped,
// names and values decoded after splitting; fields is not emptied, a name
// met again replaces its value and keeps its place. Where two spellings of
// one name take turns ("a+b=1&a%20b=2&a+b=3"), the value is DecodeURL's: the
// last one of the spelling that appeared last ("2"). False, with fields
// untouched, when the text holds more than maxFields pieces ("a&&b" is
// three, "a&" one, "" none), counted before anything is built: a refusal
// reads only as far as the cap's worth of "&".
bool DecodeFormFields(const char* text, size_t length, CAssocArray<CString, CString>& fields, int maxFields);

#endif
