// The text a lobby deposits keys with: "<key>" or "<key> <scope>" for one
// user id named elsewhere (a URL), and lines "<uid> <key>" or
// "<uid> <key> <scope>" for a batch. Every field is a decimal 32-bit signed
// integer; fields are separated by spaces or tabs; a line may end in "\r\n"
// or "\n", and line ends at the end of the text are ignored.
#ifndef NB_LOBBY_SERVER_KEYTEXT_H
#define NB_LOBBY_SERVER_KEYTEXT_H

#include <cstddef>
#include <string>
#include <vector>

#include "lobby/server/proxykeys.h"

// A batch's bounds: more is refused whole.
const int kKeyBatchMaxLines = 100000;
const int kKeyBatchMaxBytes = 4 << 20;

// "-2147483648".."2147483647", an optional "-", no other sign, no blanks,
// no leading "+"; false for anything else.
bool ParseInt32(const char* text, size_t length, int* value);
// One key for uid: "<key>" or "<key> <scope>" (trailing line ends allowed).
// False, with *why saying what is wrong, when it is not.
bool ParseKeyBody(const char* text, size_t length, int uid, ProxyKey_t* key, std::string* why);
// A batch, in order. False when a line is malformed (nothing in *keys then),
// with *badLine its number (from 1) and *why what is wrong. An empty text
// is malformed too (*badLine 0), and one of more than kKeyBatchMaxLines
// lines is refused whole (*badLine -1).
bool ParseKeyBatch(const char* text, size_t length, std::vector<ProxyKey_t>* keys, int* badLine, std::string* why);

#endif
