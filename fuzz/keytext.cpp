// libFuzzer target: arbitrary text into the key parsers, checked against a
// plain reading of the format written here from the header's words, and
// the keys of a batch that parses deposited into a small key table.
//
// The parsers: ParseInt32 on every blank-separated token, ParseKeyBody and
// ParseKeyBatch on the whole input must agree with the reference reading
// (same result, same numbers, same bad line); besides, a batch that parses
// holds 1..kKeyBatchMaxLines keys whose scopes are 32-bit or
// kProxyNoScope, and one that does not leaves no key and names line -1, 0
// or one the text has.
//
// The table: byte 0 of the input picks its cap (1..7 keys, or a million
// with the low three bits clear), the keys' lifetime (1..32 ms) and where
// the tick counter starts (close to its wrap). The batch goes in twice, in
// capped deposits of 1..4 keys with a little time between them, and each
// deposit must do what the table promises: all or nothing against the cap
// (a refused one changes no count and no look-up), the later of two keys
// for one uid winning, never more keys than the cap, each key found until
// its lifetime from its latest deposit has passed and swept then (a model
// kept here says which); a deposit led by a negative key is removed again
// at once. Once the lifetime has passed since the last deposit, Expire
// empties it.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "lobby/server/keytext.h"
#include "lobby/server/proxykeys.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The integer syntax: an optional '-', 1..10 digits, nothing else; the
// value from strtoll, in int32's range.
bool RefInt32(const std::string& token, int* value) {
    size_t digits = token.size() - (!token.empty() && token[0] == '-' ? 1 : 0);
    if (digits < 1 || digits > 10) return false;
    for (size_t i = token.size() - digits; i < token.size(); i++) {
        if (token[i] < '0' || token[i] > '9') return false;
    }
    errno = 0;
    long long v = strtoll(token.c_str(), nullptr, 10);
    if (errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : line) {
        if (IsBlank(c)) {
            if (!field.empty()) fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    if (!field.empty()) fields.push_back(field);
    return fields;
}

std::string TrimLineEnds(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// "<key>" or "<key> <scope>" from fields[first..], all of them used.
bool RefKey(const std::vector<std::string>& fields, size_t first, ProxyKey_t* key) {
    if (fields.size() <= first || fields.size() > first + 2) return false;
    if (!RefInt32(fields[first], &key->key)) return false;
    key->scope = kProxyNoScope;
    if (fields.size() == first + 2) {
        int scope = 0;
        if (!RefInt32(fields[first + 1], &scope)) return false;
        key->scope = scope;
    }
    return true;
}

bool RefBody(const std::string& text, int uid, ProxyKey_t* key) {
    std::string body = TrimLineEnds(text);
    if (body.find_first_of("\r\n") != std::string::npos) return false;
    key->uid = uid;
    return RefKey(Fields(body), 0, key);
}

// true, or false with the bad line (0: no lines at all).
bool RefBatch(const std::string& text, std::vector<ProxyKey_t>* keys, int* badLine) {
    std::string rest = TrimLineEnds(text);
    *badLine = 0;
    if (rest.empty()) return false;
    size_t at = 0;
    for (int line = 1;; line++) {
        size_t end = rest.find('\n', at);
        std::string one = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!one.empty() && one.back() == '\r') one.pop_back();
        if (line > kKeyBatchMaxLines) {
            *badLine = -1;
            return false;
        }
        std::vector<std::string> fields = Fields(one);
        ProxyKey_t key = {0, 0, kProxyNoScope};
        if (fields.empty() || !RefInt32(fields[0], &key.uid) || !RefKey(fields, 1, &key)) {
            *badLine = line;
            return false;
        }
        keys->push_back(key);
        if (end == std::string::npos) return true;
        at = end + 1;
    }
}

bool Same(const ProxyKey_t& a, const ProxyKey_t& b) { return a.uid == b.uid && a.key == b.key && a.scope == b.scope; }

void CheckInt32Tokens(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(" \t\r\n\v\f", at);
        if (end == std::string::npos) end = text.size();
        if (end > at) {
            std::string token = text.substr(at, end - at);
            int got = 0x5a5a5a5a, want = 0;
            bool ok = ParseInt32(token.data(), token.size(), &got);
            if (ok != RefInt32(token, &want) || (ok && got != want)) __builtin_trap();
        }
        at = end + 1;
    }
}

void CheckParsers(const std::string& text, std::vector<ProxyKey_t>* batch) {
    CheckInt32Tokens(text);

    ProxyKey_t body = {0, 0, 0}, refBody = {0, 0, 0};
    std::string why;
    bool bodyOk = ParseKeyBody(text.data(), text.size(), 42, &body, &why);
    if (bodyOk != RefBody(text, 42, &refBody) || (bodyOk && !Same(body, refBody))) __builtin_trap();
    if (!bodyOk && why.empty()) __builtin_trap();

    int badLine = 0x5a5a5a5a, refBadLine = 0;
    std::vector<ProxyKey_t> refKeys;
    bool ok = ParseKeyBatch(text.data(), text.size(), batch, &badLine, &why);
    bool refOk = RefBatch(text, &refKeys, &refBadLine);
    if (ok != refOk) __builtin_trap();
    if (ok) {
        if (batch->empty() || batch->size() > static_cast<size_t>(kKeyBatchMaxLines)) __builtin_trap();
        if (batch->size() != refKeys.size()) __builtin_trap();
        for (size_t i = 0; i < batch->size(); i++) {
            const ProxyKey_t& k = (*batch)[i];
            if (k.scope != kProxyNoScope && (k.scope < INT32_MIN || k.scope > INT32_MAX)) __builtin_trap();
            if (!Same(k, refKeys[i])) __builtin_trap();
        }
    } else {
        int lines = 1;
        for (char c : text) lines += c == '\n' ? 1 : 0;
        if (!batch->empty() || why.empty()) __builtin_trap();
        if (badLine < -1 || badLine > lines || badLine != refBadLine) __builtin_trap();
    }
}

struct Found_t {
    bool found = false;
    int key = 0;
    int64_t scope = 0;
    bool operator!=(const Found_t& o) const { return found != o.found || key != o.key || scope != o.scope; }
};

Found_t Look(CProxyKeys* table, int uid, DWORD now) {
    Found_t f;
    f.found = table->Find(uid, now, &f.key, &f.scope);
    return f;
}

// What the table must hold: each uid's latest key and when it ends.
struct Held_t {
    int key;
    int64_t scope;
    int64_t endMs;
};

// The table against the model: the same size, the chunk's uids found as
// last deposited or absent, and every held key when there are few (the
// large cap's table is looked at through its chunks only, to stay fast).
void Compare(CProxyKeys* table, const std::map<int, Held_t>& model, const ProxyKey_t* chunk, size_t count,
             DWORD now) {
    if (table->Count() != model.size()) __builtin_trap();
    auto check = [&](int uid) {
        auto it = model.find(uid);
        Found_t f = Look(table, uid, now);
        if (it == model.end() ? f.found : (!f.found || f.key != it->second.key || f.scope != it->second.scope))
            __builtin_trap();
    };
    for (size_t i = 0; i < count; i++) check(chunk[i].uid);
    if (model.size() <= 8)
        for (const auto& held : model) check(held.first);
}

void CheckTable(uint8_t config, const std::vector<ProxyKey_t>& batch) {
    const int64_t maxKeys = (config & 7) ? (config & 7) : 1000000;
    const int64_t lifetimeMs = 1 + (config >> 3);
    DWORD now = 0xFFFFFFFFu - 64u * config;  // the carry into 64 bits comes within the run
    int64_t nowMs = 0;
    CProxyKeys table(maxKeys, lifetimeMs, now);
    std::map<int, Held_t> model;
    for (int pass = 0; pass < 2; pass++) {
        for (size_t at = 0; at < batch.size();) {
            size_t count = 1 + (static_cast<unsigned int>(batch[at].key) & 3);
            if (count > batch.size() - at) count = batch.size() - at;
            unsigned int step = static_cast<unsigned int>(batch[at].uid) & 3;
            now += step;
            nowMs += step;
            // Swept first, so the deposit's own sweep changes nothing and
            // a refusal must leave everything as it was.
            size_t ended = 0;
            for (auto it = model.begin(); it != model.end();) {
                bool end = it->second.endMs <= nowMs;
                ended += end ? 1 : 0;
                it = end ? model.erase(it) : std::next(it);
            }
            if (table.Expire(now) != ended) __builtin_trap();
            Compare(&table, model, &batch[at], count, now);
            size_t before = table.Count();
            std::vector<Found_t> seen;
            std::vector<int> added;
            for (size_t i = at; i < at + count; i++) {
                seen.push_back(Look(&table, batch[i].uid, now));
                bool repeated = false;
                for (int uid : added) repeated = repeated || uid == batch[i].uid;
                if (model.count(batch[i].uid) == 0 && !repeated) added.push_back(batch[i].uid);
            }
            bool fits = added.empty() || static_cast<int64_t>(before + added.size()) <= maxKeys;
            if (table.Deposit(&batch[at], count, now, true) != fits) __builtin_trap();
            if (fits) {
                for (size_t i = at; i < at + count; i++)
                    model[batch[i].uid] = {batch[i].key, batch[i].scope, nowMs + lifetimeMs};
            } else {
                for (size_t i = at; i < at + count; i++)
                    if (Look(&table, batch[i].uid, now) != seen[i - at]) __builtin_trap();
            }
            if (table.Count() != (fits ? before + added.size() : before)) __builtin_trap();
            if (static_cast<int64_t>(table.Count()) > maxKeys) __builtin_trap();
            // A negative key also takes its uid out again: a later deposit
            // of it must not end early for the record the first one left.
            if (batch[at].key < 0) {
                if (table.Remove(batch[at].uid) != (model.erase(batch[at].uid) > 0)) __builtin_trap();
            }
            Compare(&table, model, &batch[at], count, now);
            at += count;
        }
    }
    now += static_cast<DWORD>(lifetimeMs);
    size_t held = table.Count();
    if (table.Expire(now) != held || table.Count() != 0) __builtin_trap();
    for (const ProxyKey_t& k : batch)
        if (Look(&table, k.uid, now).found) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<ProxyKey_t> batch;
    CheckParsers(text, &batch);
    if (!batch.empty()) CheckTable(data[0], batch);
    return 0;
}
