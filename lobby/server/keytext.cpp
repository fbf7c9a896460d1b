/*
 * Parses the text a lobby deposits keys with into ProxyKey_t values, built on ParseInt32 for every
 * field. ParseKeyBody takes one line for a known uid: it trims trailing line ends, refuses any
 * inner one, and reads a key and an optional scope. ParseKeyBatch walks the text line by line with
 * the same field splitter and key reader, taking a uid first on each line. A batch is all or
 * nothing: the first bad line empties the output.
 */
#include "lobby/server/keytext.h"

#include <cstdint>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The fields of one line (no line end in it), at most max of them; false
// when there are more.
bool SplitFields(const char* text, size_t length, std::vector<std::pair<const char*, size_t>>* fields, size_t max) {
    // Cleared on each call, so one vector serves every line of a batch.
    fields->clear();
    size_t i = 0;
    while (i < length) {
        while (i < length && IsBlank(text[i])) i++;
        if (i == length) break;
        size_t start = i;
        while (i < length && !IsBlank(text[i])) i++;
        // Tested only once another field is found, so trailing blanks after the last allowed field
        // pass: "5 7 " with max 2 is true.
        if (fields->size() == max) return false;
        fields->push_back({text + start, i - start});
    }
    return true;
}

// Drops line ends at the end of the text.
size_t TrimLineEnds(const char* text, size_t length) {
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) length--;
    return length;
}

// key and the optional scope from fields[first..].
bool ParseKeyFields(const std::vector<std::pair<const char*, size_t>>& fields, size_t first, ProxyKey_t* key,
                    std::string* why) {
    if (fields.size() <= first) {
        *why = "no key";
        return false;
    }
    if (!ParseInt32(fields[first].first, fields[first].second, &key->key)) {
        *why = "the key is not a 32-bit integer";
        return false;
    }
    // A key given alone gets no scope.
    key->scope = kProxyNoScope;
    if (fields.size() > first + 1) {
        int scope = 0;
        if (!ParseInt32(fields[first + 1].first, fields[first + 1].second, &scope)) {
            *why = "the scope is not a 32-bit integer";
            return false;
        }
        key->scope = scope;
    }
    return true;
}

}  // namespace

bool ParseInt32(const char* text, size_t length, int* value) {
    size_t i = 0;
    bool negative = length > 0 && text[0] == '-';
    if (negative) i++;
    // Ten digits at most: leading zeros beyond that are refused too.
    if (i == length || length - i > 10) return false;
    int64_t magnitude = 0;
    for (; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        magnitude = magnitude * 10 + (text[i] - '0');
    }
    int64_t v = negative ? -magnitude : magnitude;
    // "-2147483648" passes, "2147483648" does not.
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

bool ParseKeyBody(const char* text, size_t length, int uid, ProxyKey_t* key, std::string* why) {
    std::vector<std::pair<const char*, size_t>> fields;
    // Trimmed first, so "5 7\r\n" is still one line.
    length = TrimLineEnds(text, length);
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\n' || text[i] == '\r') {
            *why = "more than one line";
            return false;
        }
    }
    if (!SplitFields(text, length, &fields, 2)) {
        *why = "more than a key and a scope";
        return false;
    }
    key->uid = uid;
    return ParseKeyFields(fields, 0, key, why);
}

bool ParseKeyBatch(const char* text, size_t length, std::vector<ProxyKey_t>* keys, int* badLine, std::string* why) {
    keys->clear();
    *badLine = 0;
    length = TrimLineEnds(text, length);
    if (length == 0) {
        *why = "no lines";
        return false;
    }
    std::vector<std::pair<const char*, size_t>> fields;
    size_t at = 0;
    int line = 0;
    // <= so a last line with no line end is walked too; inner empty lines are errors.
    while (at <= length) {
        size_t end = at;
        while (end < length && text[end] != '\n') end++;
        size_t size = end - at;
        if (size > 0 && text[at + size - 1] == '\r') size--;
        // Counted before parsing: the line past kKeyBatchMaxLines refuses the whole batch with
        // *badLine -1.
        if (++line > kKeyBatchMaxLines) {
            keys->clear();
            *badLine = -1;
            *why = "more than " + std::to_string(kKeyBatchMaxLines) + " lines";
            return false;
        }
        ProxyKey_t key = {0, 0, kProxyNoScope};
        bool ok = SplitFields(text + at, size, &fields, 3);
        if (!ok) {
            *why = "more than a uid, a key and a scope";
        } else if (fields.empty()) {
            ok = false;
            *why = "an empty line";
        } else if (!ParseInt32(fields[0].first, fields[0].second, &key.uid)) {
            ok = false;
            *why = "the uid is not a 32-bit integer";
        } else {
            ok = ParseKeyFields(fields, 1, &key, why);
        }
        if (!ok) {
            // Earlier good lines are discarded, so a failing batch leaves *keys empty.
            keys->clear();
            *badLine = line;
            return false;
        }
        keys->push_back(key);
        at = end + 1;
    }
    return true;
}
